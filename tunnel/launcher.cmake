# Launcher and output monitor, process utilities and the system proxy switch.
add_library(pelmar_tunnel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/launcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_switch.cpp)
target_include_directories(pelmar_tunnel PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pelmar_tunnel PUBLIC pelmar_globals pelmar_config)
