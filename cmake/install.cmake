# Where `cmake --install` and the packages put things.
#
# The program finds its own files beside its real location (gui/,
# translations/, debian/, win64/), so on Linux it lives with them in one
# folder, lib/trelk-launcher/, and bin/ holds only relative symlinks into it.
# On Windows the folder is the whole installation.
#
# Included last from the top CMakeLists.txt, so that every program target
# already exists when it is asked for here.

set(TRELK_PROGRAMS trelk-launcher trelk-ini-dump trelk-ports)
set(TRELK_MAINTAINER "Trelk Launcher maintainers <maintainers@trelk-launcher.example>"
    CACHE STRING "Maintainer named in the packages and their changelog")

if(WIN32)
  foreach(program ${TRELK_PROGRAMS})
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION . COMPONENT launcher)
    endif()
  endforeach()
  if(TARGET trelk-window)
    install(TARGETS trelk-window RUNTIME DESTINATION . LIBRARY DESTINATION . COMPONENT launcher)
  endif()
  install(FILES data/gui/icon.png DESTINATION gui COMPONENT launcher)
  if(TARGET trelk-window)
    install(FILES ${TRELK_TRANSLATIONS} DESTINATION translations COMPONENT launcher)
  endif()
  # The vendor's library is not ours to ship: its folder stays empty, and
  # README.txt says what goes there.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(TRELK_LIBRARY_FOLDER win32)
  else()
    set(TRELK_LIBRARY_FOLDER win64)
  endif()
  install(DIRECTORY DESTINATION ${TRELK_LIBRARY_FOLDER} COMPONENT launcher)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-runtime.cmake)
  configure_file(doc/README-windows.txt.in ${CMAKE_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt DESTINATION . COMPONENT launcher)
else()
  set(TRELK_PROGRAM_DIR lib/trelk-launcher)
  set(TRELK_DOC_DIR share/doc/trelk-launcher)
  set(TRELK_SIM_DOC_DIR share/doc/trelk-volmibase-sim)
  set(TRELK_MAN_DIR share/man/man1)

  find_program(TRELK_GZIP gzip REQUIRED)
  # Debian wants man pages and changelogs compressed, reproducibly (-n).
  function(trelk_gzip source output)
    add_custom_command(OUTPUT ${output}
      COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${TRELK_GZIP} ${source} ${output}
      DEPENDS ${source} VERBATIM)
    set_property(GLOBAL APPEND PROPERTY TRELK_GZIPPED ${output})
  endfunction()

  foreach(program ${TRELK_PROGRAMS})
    if(NOT TARGET ${program})
      continue()
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${TRELK_PROGRAM_DIR} COMPONENT launcher)
    # Made here and installed as it is: file(INSTALL) copies a symlink as a symlink.
    set(link ${CMAKE_BINARY_DIR}/packaging/bin/${program})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/bin ${CMAKE_BINARY_DIR}/packaging/man)
    file(CREATE_LINK ../${TRELK_PROGRAM_DIR}/${program} ${link} SYMBOLIC)
    install(FILES ${link} DESTINATION bin COMPONENT launcher)
    trelk_gzip(${CMAKE_SOURCE_DIR}/doc/${program}.1 ${CMAKE_BINARY_DIR}/packaging/man/${program}.1.gz)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/man/${program}.1.gz DESTINATION ${TRELK_MAN_DIR} COMPONENT launcher)
  endforeach()
  if(TARGET trelk-window)
    install(TARGETS trelk-window LIBRARY DESTINATION ${TRELK_PROGRAM_DIR} COMPONENT launcher)
  endif()
  install(FILES data/gui/icon.png DESTINATION ${TRELK_PROGRAM_DIR}/gui COMPONENT launcher)
  if(TARGET trelk-window)
    install(FILES ${TRELK_TRANSLATIONS} DESTINATION ${TRELK_PROGRAM_DIR}/translations COMPONENT launcher)
  endif()

  # Both packages come from this one source, so they share its changelog.
  configure_file(doc/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  trelk_gzip(${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  install(FILES README.md doc/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${TRELK_DOC_DIR} COMPONENT launcher)
  # The demo lab folder, to check an installation with (see the README): its
  # files by name, so that nothing a run wrote into a clone's copy is shipped.
  install(FILES examples/demo/lab_app.py examples/demo/launch.ini examples/demo/volmi_config.ini
                examples/demo/volmibase_sim.txt
          DESTINATION ${TRELK_DOC_DIR}/examples/demo COMPONENT launcher)
  # The lintian tags we keep, each with its reason.
  install(FILES doc/lintian/trelk-launcher DESTINATION share/lintian/overrides COMPONENT launcher)

  # The stand-in device library, where the vendor's goes: a package of its
  # own, so that a lab with the real library never gets it by accident.
  install(TARGETS volmibase_sim LIBRARY DESTINATION ${TRELK_PROGRAM_DIR}/debian COMPONENT sim)
  # Its README tells how a simulation file describes the devices.
  install(FILES sim/README.md doc/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${TRELK_SIM_DOC_DIR} COMPONENT sim)

  get_property(gzipped GLOBAL PROPERTY TRELK_GZIPPED)
endif()

# Everything that is installed, so that a package build need not build the tests.
add_custom_target(trelk_installed ALL DEPENDS ${gzipped})
foreach(target ${TRELK_PROGRAMS} trelk-window trelk_translations)
  if(TARGET ${target})
    add_dependencies(trelk_installed ${target})
  endif()
endforeach()
if(NOT WIN32)
  add_dependencies(trelk_installed volmibase_sim)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/cpack.cmake)
