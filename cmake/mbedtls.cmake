# Which mbedTLS the crypto backend can use. The backend calls the AES, CTR-DRBG, entropy and RSA
# functions of the 2.28 and 3.6 API generations; mbedTLS 4 dropped them for the PSA interface.

# Sets <out> to the version ("MAJOR.MINOR.PATCH") of the mbedTLS headers in <dir>/mbedtls, or to ""
# when none is found there. 3.x and later define the version macros in build_info.h (which their
# version.h includes); 2.x define them in version.h itself.
function(norvane_mbedtls_version dir out)
  set(version "")
  foreach(header build_info.h version.h)
    set(file ${dir}/mbedtls/${header})
    if(NOT version STREQUAL "" OR NOT EXISTS ${file})
      continue()
    endif()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*define[ \t]+MBEDTLS_VERSION_(NUMBER|MAJOR|MINOR|PATCH)[ \t]")
    foreach(part NUMBER MAJOR MINOR PATCH)
      set(${part} "")
      foreach(line ${lines})
        if(line MATCHES "MBEDTLS_VERSION_${part}[ \t]+\\(?(0[xX][0-9a-fA-F]+|[0-9]+)")
          set(${part} ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endforeach()
    if(NOT MAJOR STREQUAL "" AND NOT MINOR STREQUAL "" AND NOT PATCH STREQUAL "")
      set(version "${MAJOR}.${MINOR}.${PATCH}")
    elseif(NOT NUMBER STREQUAL "")
      # 0xMMNNPP00: major, minor, patch.
      math(EXPR MAJOR "(${NUMBER} >> 24) & 0xff")
      math(EXPR MINOR "(${NUMBER} >> 16) & 0xff")
      math(EXPR PATCH "(${NUMBER} >> 8) & 0xff")
      set(version "${MAJOR}.${MINOR}.${PATCH}")
    endif()
  endforeach()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# Sets <out> to why the mbedTLS headers in <dir> cannot serve the backend, or to "" when they can.
function(norvane_mbedtls_problem dir out)
  norvane_mbedtls_version(${dir} version)
  string(CONCAT fix "install mbedTLS 3.6 (macOS: brew install mbedtls@3, Debian: libmbedtls-dev) or point "
                    "-DMBEDTLS_INCLUDE_DIR at its include folder")
  if(version STREQUAL "")
    set(problem "no mbedTLS version found in ${dir}/mbedtls: ${fix}")
  elseif(version VERSION_GREATER_EQUAL 4)
    string(CONCAT problem "mbedTLS ${version} found in ${dir}, but the crypto backend needs 2.28 or 3.6 "
                          "(mbedTLS 4 has no AES, CTR-DRBG, entropy or RSA calls of its own): ${fix}")
  elseif(version VERSION_LESS 2.28)
    set(problem "mbedTLS ${version} found in ${dir}, but the crypto backend needs 2.28 or 3.6: ${fix}")
  elseif(NOT EXISTS ${dir}/mbedtls/aes.h)
    set(problem "mbedTLS ${version} in ${dir} has no mbedtls/aes.h: ${fix}")
  else()
    set(problem "")
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()
