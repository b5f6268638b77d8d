# The runtime package's symbols file lists exactly what the libraries export,
# each symbol under its version node; the failure says how to regenerate it.
add_test(NAME debian_symbols
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/update-symbols.sh --check ${PROJECT_BINARY_DIR})
