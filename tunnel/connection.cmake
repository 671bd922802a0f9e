# The connection state machine (connection.h). It needs the launcher, the tray
# component and the tray object of app/; while one of those is not part of the
# tree yet the library is left out, so the tree stays configurable.
function(pelmar_define_connection)
  foreach(dep pelmar_tunnel pelmar_tray pelmar_app_tray pelmar_config pelmar_res_headers)
    if(NOT TARGET ${dep})
      message(STATUS "pelmar_connection left out: ${dep} is missing")
      return()
    endif()
  endforeach()
  add_library(pelmar_connection STATIC ${PELMAR_CONNECTION_DIR}/connection.cpp)
  target_include_directories(pelmar_connection PUBLIC ${PELMAR_CONNECTION_DIR})
  target_link_libraries(pelmar_connection PUBLIC pelmar_globals pelmar_app_tray pelmar_tunnel pelmar_config
                        pelmar_res_headers)
endfunction()
set(PELMAR_CONNECTION_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
# Called by app/ once every module folder has been read.
