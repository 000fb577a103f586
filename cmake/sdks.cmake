# The platform SDKs of the Windows build from NuGet: `dotnet restore` of cmake/nuget/sdks.csproj
# (versions pinned exactly, checked against its packages.lock.json) into the build folder, at
# configure time and again only when the restore project changes. Sets:
#   OMBRIX_HAVE_SDKS        ON when both packages are there
#   OMBRIX_WEBVIEW2_DIR     Microsoft.Web.WebView2's build/native: include/ (WebView2.h) and
#                           x64/WebView2Loader.dll
#   OMBRIX_WINDOWS_SDK_DIR  Microsoft.Windows.SDK.CPP's headers: winrt/ (the WinRT ABI headers), um/,
#                           shared/ (include only what MinGW-w64 lacks: its own headers come first)
# Without `dotnet` (or with -DOMBRIX_NUGET_SDKS=OFF) the build goes on without them, and without
# the settings window. The download is about 170 MB (the Windows SDK's headers package is 160 MB
# of it, about 820 MB unpacked), some 15 s on a fresh machine; nothing is fetched again later.

option(OMBRIX_NUGET_SDKS "Fetch the WebView2 and Windows SDKs through dotnet restore" ON)
set(OMBRIX_HAVE_SDKS OFF)
set(OMBRIX_WEBVIEW2_DIR "")
set(OMBRIX_WINDOWS_SDK_DIR "")
set(OMBRIX_SDK_PROJECT_DIR ${CMAKE_SOURCE_DIR}/cmake/nuget)
# Under the build folder: the restore project's copy (its obj/ stays out of the source tree) and
# the packages.
set(OMBRIX_SDK_ROOT ${CMAKE_BINARY_DIR}/sdks)

find_program(OMBRIX_DOTNET dotnet)
if(NOT OMBRIX_NUGET_SDKS)
  message(NOTICE "Windows SDKs: not fetched (OMBRIX_NUGET_SDKS=OFF): building without the settings window")
  return()
endif()
if(NOT OMBRIX_DOTNET)
  message(NOTICE "Windows SDKs: no dotnet on PATH: building without the settings window (install the .NET SDK to have it)")
  return()
endif()

# The exact versions, as the lock file holds them.
file(READ ${OMBRIX_SDK_PROJECT_DIR}/packages.lock.json lock_text)
string(JSON webview2_version GET "${lock_text}" dependencies net10.0 Microsoft.Web.WebView2 resolved)
string(JSON windows_sdk_version GET "${lock_text}" dependencies net10.0 Microsoft.Windows.SDK.CPP resolved)
set(webview2_dir ${OMBRIX_SDK_ROOT}/packages/microsoft.web.webview2/${webview2_version}/build/native)
set(windows_sdk_package ${OMBRIX_SDK_ROOT}/packages/microsoft.windows.sdk.cpp/${windows_sdk_version})
# The package's header folder is named after the SDK's version, its last part 0.
string(REGEX REPLACE "\\.[0-9]+$" ".0" windows_sdk_include_version ${windows_sdk_version})
set(windows_sdk_dir ${windows_sdk_package}/c/Include/${windows_sdk_include_version})

set(project_files sdks.csproj nuget.config packages.lock.json)
set(project_hash "")
foreach(name ${project_files})
  file(SHA256 ${OMBRIX_SDK_PROJECT_DIR}/${name} hash)
  string(APPEND project_hash "${hash}")
endforeach()
set(stamp ${OMBRIX_SDK_ROOT}/restored.stamp)
set(stamp_text "")
if(EXISTS ${stamp})
  file(READ ${stamp} stamp_text)
endif()
if(NOT stamp_text STREQUAL project_hash OR NOT EXISTS ${webview2_dir}/include/WebView2.h
   OR NOT EXISTS ${windows_sdk_dir}/winrt)
  file(REMOVE ${stamp})
  file(MAKE_DIRECTORY ${OMBRIX_SDK_ROOT}/project)
  foreach(name ${project_files})
    configure_file(${OMBRIX_SDK_PROJECT_DIR}/${name} ${OMBRIX_SDK_ROOT}/project/${name} COPYONLY)
  endforeach()
  message(STATUS "Windows SDKs: dotnet restore of cmake/nuget/sdks.csproj (WebView2 ${webview2_version}, Windows SDK ${windows_sdk_version})")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
            DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
            ${OMBRIX_DOTNET} restore sdks.csproj --locked-mode --packages ${OMBRIX_SDK_ROOT}/packages
    WORKING_DIRECTORY ${OMBRIX_SDK_ROOT}/project
    RESULT_VARIABLE restore_result OUTPUT_VARIABLE restore_output ERROR_VARIABLE restore_output)
  if(NOT restore_result EQUAL 0 OR NOT EXISTS ${webview2_dir}/include/WebView2.h OR NOT EXISTS ${windows_sdk_dir}/winrt)
    message(FATAL_ERROR "Windows SDKs: dotnet restore failed (configure with -DOMBRIX_NUGET_SDKS=OFF to build "
                        "without the settings window):\n${restore_output}")
  endif()
  file(WRITE ${stamp} "${project_hash}")
endif()

set(OMBRIX_HAVE_SDKS ON)
set(OMBRIX_WEBVIEW2_DIR ${webview2_dir})
set(OMBRIX_WINDOWS_SDK_DIR ${windows_sdk_dir})
message(STATUS "Windows SDKs: WebView2 ${webview2_version} in ${OMBRIX_WEBVIEW2_DIR}; Windows SDK headers in ${OMBRIX_WINDOWS_SDK_DIR}")
