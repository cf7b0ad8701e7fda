# Writes INPUT as a C++ raw string literal named kDemoScript into OUTPUT.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "const char kDemoScript[] = R\"comsim_script(${text})comsim_script\";\n")
