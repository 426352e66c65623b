# The DLLs the Windows build runs with, beside its programs: the compiler's
# runtime (one C++ runtime for the programs, the window module and Qt) and,
# with the window, Qt's DLLs and the two plugins it needs. They are copied
# into the build folder (and tests/, where the test programs are) so that the
# build runs as it is, and installed into the zip with the licence texts of
# everything the zip carries.

set(trelk_runtime_names libstdc++-6.dll libwinpthread-1.dll)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND trelk_runtime_names libgcc_s_dw2-1.dll)
else()
  list(APPEND trelk_runtime_names libgcc_s_seh-1.dll)
endif()
set(TRELK_RUNTIME_DLLS "")
foreach(name ${trelk_runtime_names})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll}" OR NOT EXISTS "${dll}")
    message(FATAL_ERROR "The compiler has no ${name} to ship with the programs")
  endif()
  list(APPEND TRELK_RUNTIME_DLLS ${dll})
endforeach()

set(trelk_beside ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/tests)
set(trelk_copies "")
function(trelk_copy_beside source subdir)
  get_filename_component(name ${source} NAME)
  foreach(dir ${trelk_beside})
    set(target ${dir}/${subdir}${name})
    add_custom_command(OUTPUT ${target}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${target} DEPENDS ${source} VERBATIM)
    list(APPEND trelk_copies ${target})
  endforeach()
  set(trelk_copies ${trelk_copies} PARENT_SCOPE)
endfunction()

foreach(dll ${TRELK_RUNTIME_DLLS})
  trelk_copy_beside(${dll} "")
endforeach()
install(FILES ${TRELK_RUNTIME_DLLS} DESTINATION . COMPONENT launcher)

set(trelk_licenses ${CMAKE_BINARY_DIR}/packaging/licenses)
set(trelk_bundled "")
if(TRELK_WITH_QT)
  # Qt's own compiled-in folder is the build machine's: qt.conf points it at
  # the program's folder, where platforms\ and styles\ are.
  set(qt_prefix ${Qt5_DIR}/../../..)
  get_filename_component(qt_prefix ${qt_prefix} ABSOLUTE)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/qt.conf "[Paths]\r\nPrefix = .\r\nPlugins = .\r\n")
  foreach(module Core Gui Widgets)
    get_target_property(dll Qt5::${module} IMPORTED_LOCATION_RELEASE)
    trelk_copy_beside(${dll} "")
    install(FILES ${dll} DESTINATION . COMPONENT launcher)
  endforeach()
  trelk_copy_beside(${CMAKE_BINARY_DIR}/packaging/qt.conf "")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/qt.conf DESTINATION . COMPONENT launcher)
  foreach(plugin Qt5::QWindowsIntegrationPlugin Qt5::QWindowsVistaStylePlugin)
    get_target_property(dll ${plugin} IMPORTED_LOCATION_RELEASE)
    get_filename_component(kind ${dll} DIRECTORY)
    get_filename_component(kind ${kind} NAME)
    trelk_copy_beside(${dll} "${kind}/")
    install(FILES ${dll} DESTINATION ${kind} COMPONENT launcher)
  endforeach()
  install(FILES ${qt_prefix}/LICENSE.LGPL3 ${qt_prefix}/LICENSE.GPL3 DESTINATION licenses/Qt COMPONENT launcher)
  string(APPEND trelk_bundled
"- Qt ${Qt5Core_VERSION} (Qt5Core.dll, Qt5Gui.dll, Qt5Widgets.dll, platforms\\,
  styles\\): the GNU LGPL version 3 (licenses\\Qt\\). Built unchanged from
  Debian's source package qtbase-opensource-src. You may replace these DLLs
  with your own build of the same Qt version.
- Qt's Russian texts for its dialogs (translations\\qtbase_ru.qm): the GNU
  LGPL version 3 (licenses\\Qt\\), unchanged from Debian's package
  qttranslations5-l10n.
")
endif()

if(SERIALPORT_FOUND)
  configure_file(${CMAKE_SOURCE_DIR}/doc/RELINK-libserialport.txt.in ${trelk_licenses}/libserialport/RELINK.txt
    @ONLY NEWLINE_STYLE CRLF)
  # Our changes to it, as its licence asks, beside the text.
  file(GLOB trelk_serialport_patches ${SERIALPORT_PREFIX}/*.patch)
  install(FILES ${SERIALPORT_PREFIX}/COPYING ${trelk_licenses}/libserialport/RELINK.txt ${trelk_serialport_patches}
    DESTINATION licenses/libserialport COMPONENT launcher)
  string(APPEND trelk_bundled
"- libserialport ${SERIALPORT_VERSION}, linked into the .exe files: the GNU LGPL
  version 3 or later (licenses\\libserialport\\, with our change to it and
  how to relink).
")
endif()
install(FILES ${UTF8PROC_PREFIX}/LICENSE.md DESTINATION licenses/utf8proc COMPONENT launcher)
string(APPEND trelk_bundled
"- utf8proc ${UTF8PROC_VERSION}, linked into the .exe files: the MIT License
  (licenses\\utf8proc\\).
- The GCC runtime (libstdc++-6.dll, libgcc_s_*.dll): the GNU GPL version 3
  with the GCC Runtime Library Exception (licenses\\gcc\\); libwinpthread-1.dll:
  the MIT License of the MinGW-w64 project (licenses\\mingw-w64\\).
")
foreach(doc gcc-mingw-w64-base:gcc mingw-w64-common:mingw-w64)
  string(REPLACE ":" ";" doc ${doc})
  list(GET doc 0 package)
  list(GET doc 1 folder)
  if(EXISTS /usr/share/doc/${package}/copyright)
    install(FILES /usr/share/doc/${package}/copyright DESTINATION licenses/${folder} RENAME copyright.txt
      COMPONENT launcher)
  else()
    message(WARNING "No /usr/share/doc/${package}/copyright for the zip's licences")
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT launcher)
set(TRELK_BUNDLED "${trelk_bundled}")

add_custom_target(trelk_runtime ALL DEPENDS ${trelk_copies})
