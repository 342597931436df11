# The configure-time mbedTLS version check on the header layouts of 2.28, 3.6 and 4.0, built in a
# scratch folder: 2.28 and 3.6 pass, 4.0 and a folder without a version stop configure.
# Arguments: -DSOURCE=<repository> -DWORK=<scratch folder>
cmake_minimum_required(VERSION 3.18)
include(${SOURCE}/cmake/mbedtls.cmake)

file(REMOVE_RECURSE ${WORK})
# header(LAYOUT FILE TEXT): one header of a layout under WORK/LAYOUT/mbedtls; every layout has aes.h.
function(header layout file text)
  file(WRITE ${WORK}/${layout}/mbedtls/${file} "${text}")
  if(NOT EXISTS ${WORK}/${layout}/mbedtls/aes.h AND NOT layout STREQUAL "no_aes")
    file(WRITE ${WORK}/${layout}/mbedtls/aes.h "/* AES */\n")
  endif()
endfunction()

# 2.28: the numbers in version.h.
header(v2_28 version.h "#ifndef MBEDTLS_VERSION_H\n#define MBEDTLS_VERSION_H\n#define MBEDTLS_VERSION_MAJOR  2\n#define MBEDTLS_VERSION_MINOR  28\n#define MBEDTLS_VERSION_PATCH  3\n#define MBEDTLS_VERSION_NUMBER         0x021C0300\n#define MBEDTLS_VERSION_STRING         \"2.28.3\"\nunsigned int mbedtls_version_get_number(void);\n#endif\n")
# 3.6: version.h includes build_info.h, which holds the numbers.
header(v3_6 version.h "#include \"mbedtls/build_info.h\"\nunsigned int mbedtls_version_get_number(void);\n")
header(v3_6 build_info.h "#define MBEDTLS_VERSION_MAJOR  3\n#define MBEDTLS_VERSION_MINOR  6\n#define MBEDTLS_VERSION_PATCH  2\n#define MBEDTLS_VERSION_NUMBER         0x03060200\n")
# Only the packed number.
header(number_only version.h "#define MBEDTLS_VERSION_NUMBER 0x03050100\n")
# 4.0: the layout of 3.6.
header(v4_0 version.h "#include \"mbedtls/build_info.h\"\n")
header(v4_0 build_info.h "#define MBEDTLS_VERSION_MAJOR  4\n#define MBEDTLS_VERSION_MINOR  0\n#define MBEDTLS_VERSION_PATCH  0\n#define MBEDTLS_VERSION_NUMBER         0x04000000\n")
header(v2_16 version.h "#define MBEDTLS_VERSION_NUMBER 0x02100000\n")
header(no_version build_info.h "/* nothing */\n")
header(no_aes build_info.h "#define MBEDTLS_VERSION_NUMBER 0x03060000\n")

set(failures "")
foreach(case "v2_28|2.28.3|" "v3_6|3.6.2|" "number_only|3.5.1|" "v4_0|4.0.0|mbedTLS 4 has no"
             "v2_16|2.16.0|needs 2.28 or 3.6" "no_version||no mbedTLS version found" "no_aes|3.6.0|has no mbedtls/aes.h")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 expected_version)
  list(GET case 2 expected_problem)
  norvane_mbedtls_version(${WORK}/${name} version)
  norvane_mbedtls_problem(${WORK}/${name} problem)
  if(NOT version STREQUAL expected_version)
    string(APPEND failures "${name}: version \"${version}\", expected \"${expected_version}\"\n")
  endif()
  if(expected_problem STREQUAL "" AND NOT problem STREQUAL "")
    string(APPEND failures "${name}: refused: ${problem}\n")
  elseif(NOT expected_problem STREQUAL "")
    string(FIND "${problem}" "${expected_problem}" at)
    if(at LESS 0 OR NOT problem MATCHES "brew install mbedtls@3")
      string(APPEND failures "${name}: \"${problem}\" does not say \"${expected_problem}\" and how to fix it\n")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
