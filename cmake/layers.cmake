# The layer libraries of both builds, each linking only downwards (tools/check-layers.py reads them
# from here and checks their includes):
#   ombrix_base      src/base/: portable helpers every layer may use
#   ombrix_platform  src/platform/*.cpp (the portable half) and src/platform/${OMBRIX_BACKEND}/
#   ombrix_core      src/core/: the service's modules
# and then the executable (src/main.cpp). Set before including: OMBRIX_BACKEND (posix or win32),
# OMBRIX_PLATFORM_LIBS (what the backend links), OMBRIX_CORE_ASSET_SOURCES (the generated assets, or
# their stand-in), OMBRIX_CORE_LEFT_OUT (core sources a build goes without: the Brotli reader where
# nothing is embedded) and OMBRIX_CORE_LIBS; the targets asio and, on Linux,
# nlohmann_json::nlohmann_json exist.

# The program's version is project(VERSION): the code gets it as OMBRIX_VERSION; the agent script
# and its package file carry it too and must say the same.
foreach(file agent/package.json agent/ombrix-agent.mjs)
  file(READ ${CMAKE_SOURCE_DIR}/${file} text)
  if(NOT text MATCHES "\"${PROJECT_VERSION}\"")
    message(FATAL_ERROR "${file} does not carry the version ${PROJECT_VERSION} of CMakeLists.txt")
  endif()
endforeach()

# The case-mapping tables of src/base/text.cpp, generated on every platform.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(OMBRIX_UCD_DIR /usr/share/unicode CACHE PATH "Folder of the Unicode Character Database")
include(${CMAKE_SOURCE_DIR}/cmake/case_table.cmake)

# Headers of every layer, for code that is built apart from the libraries (the shell's modules).
add_library(ombrix_headers INTERFACE)
target_include_directories(ombrix_headers INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(ombrix_headers INTERFACE OMBRIX_VERSION="${PROJECT_VERSION}"
                           OMBRIX_DEV_AGENT_SCRIPT="${OMBRIX_DEV_AGENT_SCRIPT}")
target_link_libraries(ombrix_headers INTERFACE asio $<TARGET_NAME_IF_EXISTS:nlohmann_json::nlohmann_json>)

file(GLOB OMBRIX_BASE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/base/*.cpp)
add_library(ombrix_base STATIC ${OMBRIX_BASE_SOURCES} ${OMBRIX_CASE_TABLE})
target_link_libraries(ombrix_base PUBLIC ombrix_headers Threads::Threads)

file(GLOB OMBRIX_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/*.cpp
     ${CMAKE_SOURCE_DIR}/src/platform/${OMBRIX_BACKEND}/*.cpp)
add_library(ombrix_platform STATIC ${OMBRIX_PLATFORM_SOURCES})
target_link_libraries(ombrix_platform PUBLIC ombrix_base ${OMBRIX_PLATFORM_LIBS})

file(GLOB OMBRIX_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/core/*.cpp)
foreach(name ${OMBRIX_CORE_LEFT_OUT})
  list(REMOVE_ITEM OMBRIX_CORE_SOURCES ${CMAKE_SOURCE_DIR}/src/core/${name})
endforeach()
add_library(ombrix_core STATIC ${OMBRIX_CORE_SOURCES} ${OMBRIX_CORE_ASSET_SOURCES})
target_link_libraries(ombrix_core PUBLIC ombrix_platform ombrix_base ${OMBRIX_CORE_LIBS} Threads::Threads)
