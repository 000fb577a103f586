# The Windows program as a user gets it: `cmake --install` into PREFIX gives a folder to copy and
# start (the program, agent\ with its script, package files and locked packages, and the x64
# WebView2Loader.dll when the build has the settings window); the program there and in the build
# folder is a GUI program (PE subsystem 2: no console window at any start) and holds no path of the
# build machine. Run with -DBUILD_DIR= -DSOURCE_DIR= -DPREFIX= -DWITH_WINDOW=1|0.

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${installed})")
endif()

foreach(file ombrix-service.exe agent/ombrix-agent.mjs agent/package.json agent/package-lock.json
        agent/node_modules/@modelcontextprotocol/sdk/package.json)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "the install folder has no ${file}")
  endif()
endforeach()
if(EXISTS "${PREFIX}/agent/node_modules/.ombrix-installed")
  message(FATAL_ERROR "the install folder holds the build's own stamp file")
endif()

# The little-endian number of `bytes` bytes at `offset` of the file.
function(read_number exe offset bytes out)
  file(READ "${exe}" hex OFFSET ${offset} LIMIT ${bytes} HEX)
  set(value 0)
  math(EXPR last "${bytes} - 1")
  foreach(i RANGE ${last} 0 -1)
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR value "${value} * 256 + 0x${byte}")
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The 2-byte field at `offset` past the PE signature of the image: e_lfanew at 0x3C says where the
# signature ("PE\0\0") is; the 20-byte file header follows it, then the optional header.
function(read_pe_field image offset out)
  read_number("${image}" 60 4 pe)
  math(EXPR at "${pe} + 4 + ${offset}")
  read_number("${image}" ${at} 2 value)
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The settings window loads WebView2Loader.dll from the program's own folder: the x64 one (PE
# machine 0x8664, the file header's first field).
if(WITH_WINDOW)
  set(loader "${PREFIX}/WebView2Loader.dll")
  if(NOT EXISTS "${loader}")
    message(FATAL_ERROR "the install folder has no WebView2Loader.dll")
  endif()
  read_pe_field("${loader}" 0 machine)
  if(NOT machine EQUAL 34404)
    message(FATAL_ERROR "${loader}: PE machine ${machine}, not 34404 (x64)")
  endif()
endif()

foreach(exe "${BUILD_DIR}/ombrix-service.exe" "${PREFIX}/ombrix-service.exe")
  # The optional header's Subsystem field is at byte 68 of it.
  read_pe_field("${exe}" "20 + 68" subsystem)
  if(NOT subsystem EQUAL 2)
    message(FATAL_ERROR "${exe}: PE subsystem ${subsystem}, not 2 (Windows GUI)")
  endif()
  foreach(dir "${SOURCE_DIR}" "${BUILD_DIR}")
    file(STRINGS "${exe}" found LIMIT_COUNT 1 REGEX "${dir}")
    if(found)
      message(FATAL_ERROR "${exe} holds the build machine's path ${dir}: ${found}")
    endif()
  endforeach()
endforeach()
