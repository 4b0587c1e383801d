# The web front end: npm ci once, vite build into the build folder, every built file
# Brotli-compressed into a table that an .incbin assembler file links into vellano_core
# (src/platform/assets.cpp reads it). The bridge shim is linked in beside it.

find_program(VELLANO_NPM npm REQUIRED)
find_program(VELLANO_BROTLI brotli REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(VELLANO_UI_DIR ${CMAKE_SOURCE_DIR}/ui)

# The program's version is the CMake project version; the front end's package files must
# name the same one (npm needs it written there), so a release that bumps only one fails
# here rather than shipping two versions.
foreach(vellano_pkg package.json package-lock.json)
  file(READ ${VELLANO_UI_DIR}/${vellano_pkg} vellano_pkg_text)
  string(JSON vellano_pkg_version GET "${vellano_pkg_text}" version)
  if(NOT vellano_pkg_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "ui/${vellano_pkg} names version ${vellano_pkg_version}, the project is ${PROJECT_VERSION}")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${VELLANO_UI_DIR}/package.json ${VELLANO_UI_DIR}/package-lock.json)
set(VELLANO_UI_OUT ${CMAKE_BINARY_DIR}/ui)
set(VELLANO_UI_DIST ${VELLANO_UI_OUT}/dist)
set(VELLANO_UI_TOOL ${CMAKE_SOURCE_DIR}/cmake/ui_tool.py)
set(VELLANO_BRIDGE_SHIM ${CMAKE_SOURCE_DIR}/src/platform/shell/bridge_shim.js)
set(VELLANO_ASSETS_ASM ${VELLANO_UI_OUT}/assets.S)
# 11 is the smallest output; 9 is much faster when build time matters more.
set(VELLANO_UI_BROTLI_QUALITY 11 CACHE STRING "brotli quality for the embedded front end")

file(GLOB_RECURSE VELLANO_UI_SOURCES CONFIGURE_DEPENDS
  ${VELLANO_UI_DIR}/src/* ${VELLANO_UI_DIR}/public/*)
list(APPEND VELLANO_UI_SOURCES
  ${VELLANO_UI_DIR}/index.html ${VELLANO_UI_DIR}/vite.config.ts ${VELLANO_UI_DIR}/tsconfig.json)

add_custom_command(
  OUTPUT ${VELLANO_UI_OUT}/npm-ci.stamp
  COMMAND /usr/bin/python3 ${VELLANO_UI_TOOL} install ${VELLANO_UI_DIR} ${VELLANO_UI_OUT}/npm-ci.stamp
  DEPENDS ${VELLANO_UI_DIR}/package.json ${VELLANO_UI_DIR}/package-lock.json ${VELLANO_UI_TOOL}
  COMMENT "Installing the front end's packages (npm ci)"
  VERBATIM)

add_custom_command(
  OUTPUT ${VELLANO_UI_OUT}/dist.stamp
  COMMAND /usr/bin/python3 ${VELLANO_UI_TOOL} build ${VELLANO_UI_DIR} ${VELLANO_UI_DIST} ${VELLANO_UI_OUT}/dist.stamp
  DEPENDS ${VELLANO_UI_OUT}/npm-ci.stamp ${VELLANO_UI_SOURCES} ${VELLANO_UI_TOOL}
  COMMENT "Building the front end (vite build)"
  VERBATIM)

add_custom_command(
  OUTPUT ${VELLANO_ASSETS_ASM}
  COMMAND /usr/bin/python3 ${VELLANO_UI_TOOL} embed ${VELLANO_UI_DIST} ${VELLANO_UI_OUT}/br
          ${VELLANO_BRIDGE_SHIM} ${VELLANO_UI_BROTLI_QUALITY} ${VELLANO_ASSETS_ASM}
  DEPENDS ${VELLANO_UI_OUT}/dist.stamp ${VELLANO_BRIDGE_SHIM} ${VELLANO_UI_TOOL}
  COMMENT "Compressing the front end into the asset table"
  VERBATIM)

# The .S names the compressed files and the shim by .incbin, which CMake cannot see.
set_source_files_properties(${VELLANO_ASSETS_ASM} PROPERTIES
  GENERATED TRUE
  OBJECT_DEPENDS "${VELLANO_UI_OUT}/dist.stamp;${VELLANO_BRIDGE_SHIM}")
target_sources(vellano_core PRIVATE ${VELLANO_ASSETS_ASM})
target_link_libraries(vellano_core PUBLIC PkgConfig::BROTLIDEC)
include(${CMAKE_CURRENT_LIST_DIR}/streamsaver.cmake)
