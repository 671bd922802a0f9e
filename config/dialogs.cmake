# The settings and About dialogs (dialogs.h). The settings dialog reconnects
# through the connection state machine, so the library is defined once that
# exists.
function(pelmar_define_dialogs)
  if(NOT TARGET pelmar_connection)
    message(STATUS "pelmar_dialogs left out: pelmar_connection is missing")
    return()
  endif()
  add_library(pelmar_dialogs STATIC ${PELMAR_DIALOGS_DIR}/dialogs.cpp)
  target_include_directories(pelmar_dialogs PUBLIC ${PELMAR_DIALOGS_DIR})
  target_link_libraries(pelmar_dialogs PUBLIC pelmar_connection pelmar_config PRIVATE comctl32)
endfunction()
set(PELMAR_DIALOGS_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
# Called by app/ once every module folder has been read.
