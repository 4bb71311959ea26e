# libmelvanta: every layer's objects in one library with the C entry points of
# include/melvanta.h, static (libmelvanta.a) and, except on Windows, shared
# (libmelvanta.so.<major>.<minor>, which exports only the entry points; not in the fuzz
# build).

set(_melvanta_objects)
foreach(m IN LISTS MELVANTA_LAYERS)
  if(TARGET melvanta_${m} AND NOT m STREQUAL "plugin")
    list(APPEND _melvanta_objects $<TARGET_OBJECTS:melvanta_${m}>)
  endif()
endforeach()

# What the layers link beyond the system libraries (by name, so that the installed
# package needs no pkg-config module of its own to use them).
set(MELVANTA_LIBRARY_LIBS ${MELVANTA_SYSTEM_LIBS})
set(MELVANTA_PC_PRIVATE "-lz -lpthread -lrt")
foreach(_lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND MELVANTA_PC_PRIVATE " -l${_lib}")
endforeach()

add_library(melvanta_static STATIC ${_melvanta_objects})
add_library(Melvanta::melvanta_static ALIAS melvanta_static)
set_target_properties(melvanta_static PROPERTIES OUTPUT_NAME melvanta EXPORT_NAME melvanta_static
  LINKER_LANGUAGE CXX ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(melvanta_static INTERFACE ${MELVANTA_LIBRARY_LIBS})
target_include_directories(melvanta_static INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)

# The fuzz build's objects need the fuzzer's runtime, which only its targets link.
if(NOT WIN32 AND NOT EMSCRIPTEN AND NOT MELVANTA_FUZZ)
  add_library(melvanta_shared SHARED ${_melvanta_objects})
  add_library(Melvanta::melvanta ALIAS melvanta_shared)
  set_target_properties(melvanta_shared PROPERTIES OUTPUT_NAME melvanta EXPORT_NAME melvanta
    LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/api/melvanta.map)
  target_link_libraries(melvanta_shared PRIVATE ${MELVANTA_LIBRARY_LIBS})
  target_link_options(melvanta_shared PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/api/melvanta.map)
  if(NOT MELVANTA_SANITIZE)
    target_link_options(melvanta_shared PRIVATE -Wl,--no-undefined)
  endif()
  target_include_directories(melvanta_shared INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
endif()
