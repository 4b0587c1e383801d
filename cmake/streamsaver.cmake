# The StreamSaver library (StreamSaver.js, its relay page mitm.html and its service worker
# sw.js), which the customer download page loads from our own server. The version is the
# one pinned in ui/package-lock.json; npm ci (cmake/ui.cmake) installs it and the files are
# linked into vellano_core (src/delivery/streamsaver.cpp reads them).

set(VELLANO_STREAMSAVER_VERSION 2.0.6)
file(READ ${VELLANO_UI_DIR}/package-lock.json vellano_lock_text)
string(JSON vellano_streamsaver_locked ERROR_VARIABLE vellano_streamsaver_error
  GET "${vellano_lock_text}" packages node_modules/streamsaver version)
if(NOT vellano_streamsaver_locked STREQUAL VELLANO_STREAMSAVER_VERSION)
  message(FATAL_ERROR "ui/package-lock.json does not pin streamsaver ${VELLANO_STREAMSAVER_VERSION} "
    "(found: '${vellano_streamsaver_locked}'); the customer download page embeds exactly that version. "
    "Run: cd ui && npm install --save-exact --save-dev streamsaver@${VELLANO_STREAMSAVER_VERSION}")
endif()

set(VELLANO_STREAMSAVER_PACKAGE ${VELLANO_UI_DIR}/node_modules/streamsaver)
set(VELLANO_STREAMSAVER_COPY ${VELLANO_UI_OUT}/streamsaver)
set(VELLANO_STREAMSAVER_ASM ${VELLANO_UI_OUT}/streamsaver.S)
set(VELLANO_STREAMSAVER_TOOL ${CMAKE_SOURCE_DIR}/cmake/streamsaver_tool.py)
add_custom_command(
  OUTPUT ${VELLANO_STREAMSAVER_ASM}
  BYPRODUCTS ${VELLANO_STREAMSAVER_COPY}/StreamSaver.js ${VELLANO_STREAMSAVER_COPY}/mitm.html
             ${VELLANO_STREAMSAVER_COPY}/sw.js
  COMMAND /usr/bin/python3 ${VELLANO_STREAMSAVER_TOOL} ${VELLANO_STREAMSAVER_PACKAGE}
          ${VELLANO_STREAMSAVER_VERSION} ${VELLANO_STREAMSAVER_COPY} ${VELLANO_STREAMSAVER_ASM}
  DEPENDS ${VELLANO_UI_OUT}/npm-ci.stamp ${VELLANO_STREAMSAVER_TOOL}
  COMMENT "Embedding StreamSaver ${VELLANO_STREAMSAVER_VERSION} for the customer pages"
  VERBATIM)
set_source_files_properties(${VELLANO_STREAMSAVER_ASM} PROPERTIES
  GENERATED TRUE
  OBJECT_DEPENDS "${VELLANO_STREAMSAVER_COPY}/StreamSaver.js;${VELLANO_STREAMSAVER_COPY}/mitm.html;${VELLANO_STREAMSAVER_COPY}/sw.js")
target_sources(vellano_core PRIVATE ${VELLANO_STREAMSAVER_ASM})
