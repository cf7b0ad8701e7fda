# The catalog scripts need Debian's python3-asn1crypto, which only Debian's
# own interpreter sees. When the Python that find_package chose (a virtual
# environment, pyenv) lacks it, /usr/bin/python3 is taken instead.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import asn1crypto"
                RESULT_VARIABLE korvcom_no_asn1 OUTPUT_QUIET ERROR_QUIET)
if(korvcom_no_asn1)
  execute_process(COMMAND /usr/bin/python3 -c "import asn1crypto"
                  RESULT_VARIABLE korvcom_no_asn1 OUTPUT_QUIET ERROR_QUIET)
  if(korvcom_no_asn1)
    message(FATAL_ERROR "python3-asn1crypto is missing (scripts/setup.sh installs it)")
  endif()
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
