# The libraries link downward only. Two checks keep it so:
# - at configure time, a loop among the norvane_* libraries (a library that reaches itself through
#   what it links) stops the configuration with the loop spelled out; CMake itself would accept it
#   and repeat the archives on the link line;
# - at build time, each library is linked whole (every object, not only those a program happens to
#   use) with nothing but what it declares: code that calls into a library above it, or into one
#   it does not name, leaves an undefined symbol and the link fails.

set(norvane_layered_libraries
  norvane_support norvane_protocol norvane_hostnet norvane_dnsproxy norvane_nat64
  norvane_client norvane_tunnel norvane_proxy norvane_service norvane_peer norvane_ctl)

# The norvane_* targets that target links, directly.
function(norvane_linked_libraries target out)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  set(found)
  foreach(link ${links})
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(link MATCHES "^norvane_" AND TARGET ${link})
      list(APPEND found ${link})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Walks down from target; path is the chain that led there.
function(norvane_refuse_loops target path)
  norvane_linked_libraries(${target} below)
  foreach(lib ${below})
    if(lib IN_LIST path)
      string(REPLACE ";" " -> " chain "${path};${lib}")
      message(FATAL_ERROR "the libraries link in a loop: ${chain}. A library links only what lies "
                          "below it; move the shared part down, or reach the upper one through an "
                          "interface it is handed (as the transports reach their session).")
    endif()
    norvane_refuse_loops(${lib} "${path};${lib}")
  endforeach()
endfunction()

foreach(lib ${norvane_layered_libraries})
  norvane_refuse_loops(${lib} ${lib})
endforeach()

# Whole-archive linking as CMake names it for every linker it knows: 3.24 and later. The native
# build checks; a cross build has the same libraries, and zig's Mach-O linker takes no -force_load.
if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.24 AND NOT NORVANE_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  set(norvane_layer_main ${CMAKE_BINARY_DIR}/layer_check_main.cpp)
  file(WRITE ${norvane_layer_main} "int main() { return 0; }\n")
  foreach(lib ${norvane_layered_libraries})
    add_executable(layer_check_${lib} ${norvane_layer_main})
    target_link_libraries(layer_check_${lib} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    set_target_properties(layer_check_${lib} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_check)
  endforeach()
endif()
