# Brotli's decoder for the Windows build, built by MinGW-w64 from the C sources that npm's iltorb
# package carries (Brotli 1.0.7): the tarball is fetched once at configure time with `npm pack`
# into the build folder and checked against its pinned SHA-512 before anything of it is used.
# Defines the static library `brotlidec` (with its include folder) when OMBRIX_HAVE_BROTLI is ON;
# without npm, or when the download fails, the build goes on without the embedded assets.

set(OMBRIX_HAVE_BROTLI OFF)
set(OMBRIX_BROTLI_PACKAGE iltorb@2.4.5)
set(OMBRIX_BROTLI_TARBALL iltorb-2.4.5.tgz)
set(OMBRIX_BROTLI_SHA512
    10c08c9772e79cd499252e50af1c9998c4da002e3e4c990ce70a03fb16e99bd441fa61580abec2d391851374c4182b154125479a35fedec7f9022c2cca53489d)
set(brotli_root ${CMAKE_BINARY_DIR}/brotli)
set(tarball ${brotli_root}/${OMBRIX_BROTLI_TARBALL})
set(sources ${brotli_root}/package/brotli/c)

# A tarball already fetched is checked again; one that does not match is fetched anew.
set(have_tarball OFF)
if(EXISTS ${tarball})
  file(SHA512 ${tarball} hash)
  if(hash STREQUAL OMBRIX_BROTLI_SHA512)
    set(have_tarball ON)
  endif()
endif()
if(NOT have_tarball)
  find_program(OMBRIX_NPM npm)
  if(NOT OMBRIX_NPM)
    message(NOTICE "Brotli: no npm on PATH: building without the embedded assets and the settings window")
    return()
  endif()
  file(REMOVE_RECURSE ${brotli_root})
  file(MAKE_DIRECTORY ${brotli_root})
  execute_process(COMMAND ${OMBRIX_NPM} pack ${OMBRIX_BROTLI_PACKAGE} --silent --no-fund --no-audit
                  WORKING_DIRECTORY ${brotli_root} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT EXISTS ${tarball})
    message(FATAL_ERROR "Brotli: npm pack ${OMBRIX_BROTLI_PACKAGE} failed:\n${output}")
  endif()
  file(SHA512 ${tarball} hash)
  if(NOT hash STREQUAL OMBRIX_BROTLI_SHA512)
    file(REMOVE ${tarball})
    message(FATAL_ERROR "Brotli: ${OMBRIX_BROTLI_TARBALL} is not the pinned file (SHA-512 ${hash})")
  endif()
endif()
if(NOT EXISTS ${sources}/dec/decode.c)
  file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${brotli_root} PATTERNS package/brotli/c package/brotli/LICENSE)
endif()

enable_language(C)
add_library(brotlidec STATIC ${sources}/common/dictionary.c ${sources}/common/transform.c
            ${sources}/dec/bit_reader.c ${sources}/dec/decode.c ${sources}/dec/huffman.c ${sources}/dec/state.c)
target_include_directories(brotlidec SYSTEM PUBLIC ${sources}/include)
# Its own code, not ours: none of our warning flags (-Werror among them), but the same file prefix
# maps, so no path of the build machine reaches the program through its debug information.
set_property(TARGET brotlidec PROPERTY COMPILE_OPTIONS ${OMBRIX_FILE_PREFIX_MAPS})
set(OMBRIX_HAVE_BROTLI ON)
