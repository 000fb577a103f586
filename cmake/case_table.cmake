# case_table.inc, the case mappings of src/base/text.cpp, generated from the Unicode Character Database
# (Debian unicode-data) for every platform. Needs Python3::Interpreter and OMBRIX_UCD_DIR; sets
# OMBRIX_CASE_TABLE.
set(OMBRIX_CASE_TABLE ${CMAKE_BINARY_DIR}/generated/case_table.inc)
add_custom_command(
  OUTPUT ${OMBRIX_CASE_TABLE}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/make_case_table.py ${OMBRIX_CASE_TABLE} ${OMBRIX_UCD_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_case_table.py ${OMBRIX_UCD_DIR}/UnicodeData.txt
          ${OMBRIX_UCD_DIR}/SpecialCasing.txt ${OMBRIX_UCD_DIR}/DerivedCoreProperties.txt
  COMMENT "Generating the case-mapping tables"
  VERBATIM)
