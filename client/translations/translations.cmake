# The GUI's English texts. The Russian sources of client/src and client/qml are scanned into
# veyra_client_en.ts (target update_translations); the .ts is compiled into one .qm, and every target
# that calls veyra_client_translations(<target>) gets it embedded as ":/i18n/veyra_client_en.qm".
#
# The .qm is built once for the whole tree: a second qt_add_translations on the same .ts would add a
# second lupdate writing the same file and, in one directory, a second rule for the same .qm.
include_guard(GLOBAL)

# Functions are global but variables belong to the including directory: the function below reads
# nothing but these fixed paths.
set(VEYRA_CLIENT_TS_FILE "${CMAKE_CURRENT_LIST_DIR}/veyra_client_en.ts")
set(VEYRA_CLIENT_QM_DIR "${CMAKE_BINARY_DIR}/client/i18n")
get_filename_component(_veyra_client_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

file(GLOB_RECURSE _veyra_client_tr_sources CONFIGURE_DEPENDS
  "${_veyra_client_dir}/src/*.cpp" "${_veyra_client_dir}/src/*.h"
  "${_veyra_client_dir}/qml/*.qml" "${_veyra_client_dir}/qml/*.js")
set(VEYRA_CLIENT_LUPDATE_OPTIONS
  -source-language ru_RU -target-language en_US -locations none -no-obsolete)

add_custom_target(veyra_client_i18n)
set_source_files_properties("${VEYRA_CLIENT_TS_FILE}" PROPERTIES OUTPUT_LOCATION "${VEYRA_CLIENT_QM_DIR}")
qt_add_lupdate(veyra_client_i18n
  TS_FILES "${VEYRA_CLIENT_TS_FILE}"
  SOURCES ${_veyra_client_tr_sources}
  INCLUDE_DIRECTORIES "${_veyra_client_dir}/src"
  OPTIONS ${VEYRA_CLIENT_LUPDATE_OPTIONS})
# Unfinished entries stay out of the .qm: their texts show in Russian and are reported at run time.
qt_add_lrelease(veyra_client_i18n
  TS_FILES "${VEYRA_CLIENT_TS_FILE}"
  OPTIONS -nounfinished -silent)

# veyra_client_translations(<target>): embed the English .qm into <target> under the prefix "/i18n".
function(veyra_client_translations target)
  add_dependencies(${target} veyra_client_i18n_lrelease)
  set(qm_dir "${CMAKE_BINARY_DIR}/client/i18n")
  set_source_files_properties("${qm_dir}/veyra_client_en.qm" PROPERTIES GENERATED TRUE)
  qt_add_resources(${target} "${target}_i18n"
    PREFIX "/i18n"
    BASE "${qm_dir}"
    FILES "${qm_dir}/veyra_client_en.qm")
endfunction()
