# The settings window of the Windows build (src/platform/win32/webview_windows.cpp) on the WebView2
# SDK that cmake/sdks.cmake restored: its headers for the platform layer, WebView2Loader.dll copied
# beside the program and installed with it, and the tests' stand-in loader. Included at the end of
# cmake/windows.cmake when the SDKs and Brotli's decoder are there.

# WebView2.h includes "EventToken.h"; MinGW-w64 ships eventtoken.h (a case-sensitive disk tells
# them apart). Included as system headers: their #pragma warning lines are MSVC's.
set(OMBRIX_WEBVIEW2_SHIM ${CMAKE_BINARY_DIR}/generated/webview2-shim)
file(WRITE ${OMBRIX_WEBVIEW2_SHIM}/EventToken.h
     "// Case shim: WebView2.h includes \"EventToken.h\"; MinGW-w64 ships eventtoken.h.\n#pragma once\n#include <eventtoken.h>\n")
add_library(webview2_headers INTERFACE)
target_include_directories(webview2_headers SYSTEM INTERFACE ${OMBRIX_WEBVIEW2_SHIM} ${OMBRIX_WEBVIEW2_DIR}/include)

target_link_libraries(ombrix_platform PRIVATE webview2_headers shlwapi)
target_compile_definitions(ombrix_platform PRIVATE OMBRIX_WEBVIEW2)

# The loader is loaded at run time from the program's own folder.
set(OMBRIX_WEBVIEW2_LOADER ${OMBRIX_WEBVIEW2_DIR}/x64/WebView2Loader.dll)
add_custom_command(TARGET ombrix-service POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OMBRIX_WEBVIEW2_LOADER} $<TARGET_FILE_DIR:ombrix-service>
                   VERBATIM)
install(FILES ${OMBRIX_WEBVIEW2_LOADER} DESTINATION .)

# The tests' stand-in loader (tests/win32/webview2_standin.cpp), on stub classes read off the SDK's
# WebView2.h at build time.
set(OMBRIX_WEBVIEW2_STUBS ${CMAKE_BINARY_DIR}/generated/webview2-stubs/webview2_stubs.h)
add_custom_command(
  OUTPUT ${OMBRIX_WEBVIEW2_STUBS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/win32/make_webview2_stubs.py
          ${OMBRIX_WEBVIEW2_DIR}/include/WebView2.h ${OMBRIX_WEBVIEW2_STUBS}
          ICoreWebView2 ICoreWebView2Controller ICoreWebView2Environment ICoreWebView2WebResourceRequestedEventArgs
          ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse ICoreWebView2WebMessageReceivedEventArgs
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/make_webview2_stubs.py ${OMBRIX_WEBVIEW2_DIR}/include/WebView2.h
  VERBATIM)
add_library(webview2_standin SHARED ${CMAKE_SOURCE_DIR}/tests/win32/webview2_standin.cpp ${OMBRIX_WEBVIEW2_STUBS})
set_target_properties(webview2_standin PROPERTIES PREFIX "")
target_include_directories(webview2_standin PRIVATE ${CMAKE_BINARY_DIR}/generated/webview2-stubs)
target_link_libraries(webview2_standin PRIVATE webview2_headers asio ole32 shlwapi)

target_compile_definitions(service_tests PRIVATE OMBRIX_WEBVIEW2_STANDIN="$<TARGET_FILE:webview2_standin>"
                           OMBRIX_WEBVIEW2_DIR="${OMBRIX_WEBVIEW2_DIR}" OMBRIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(service_tests webview2_standin)
