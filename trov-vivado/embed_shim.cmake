# Writes a C++ source that holds the text of vivado-shim.tcl, so the agent carries the shim
# inside its own binary. Run with -DINPUT=<shim> -DOUTPUT=<generated .cpp>.
file(READ ${INPUT} text)
string(FIND "${text}" ")trov_shim\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the shim contains the raw string delimiter")
endif()
file(WRITE ${OUTPUT}.tmp
  "// Generated from vivado-shim.tcl by embed_shim.cmake; do not edit.\n"
  "#include \"trov-vivado/shim.hpp\"\n\n"
  "namespace trov_vivado {\n\n"
  "std::string_view shim_text() {\n"
  "  static constexpr char kText[] = R\"trov_shim(${text})trov_shim\";\n"
  "  return {kText, sizeof(kText) - 1};\n"
  "}\n\n"
  "}  // namespace trov_vivado\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
