# Writes the PEM bundle IN as a C++ raw string literal to OUT.
set(content "")
if(EXISTS "${IN}")
  file(READ "${IN}" content)
endif()
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\nstatic const char kBuiltinRootsPem[] = R\"RZPEM(${content})RZPEM\";\n")
