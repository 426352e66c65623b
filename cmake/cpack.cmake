# The packages, built by scripts/package: two Debian packages on Linux (the
# launcher; the stand-in device library), one zip on Windows. Their version is
# the project's.

set(CPACK_PACKAGE_VENDOR "Trelk Launcher maintainers")
set(CPACK_PACKAGE_CONTACT "${TRELK_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME trelk-launcher)
  # One folder, named like the zip, that the user puts where they like.
  set(CPACK_PACKAGE_FILE_NAME "trelk-launcher_${PROJECT_VERSION}_${TRELK_LIBRARY_FOLDER}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_COMPONENTS_ALL launcher)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL launcher sim)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRELK_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)

  set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME trelk-launcher)
  set(tools "The package also holds trelk-ini-dump, which shows how the launcher reads\nan INI file.")
  if(TARGET trelk-ports)
    set(tools "The package also holds trelk-ports, which tells why a device is found or\nnot, and trelk-ini-dump, which shows how the launcher reads an INI file.")
  endif()
  set(CPACK_DEBIAN_LAUNCHER_DESCRIPTION
"keeps a lab application's launch script in step with its USB devices
Trelk Launcher runs before a lab application, in the folder that holds the
application's launch.ini. It checks that each device named in the
application's launch script is still on the serial port the script says: the
USB ids, the name the device reports and the version of the device library.
If all of that holds it ends at once, and the script can be started as
before. Otherwise it opens a small window in which the user picks a port for
each device, and writes a new launch script.

${tools}

The device vendor's library is not part of this package: put it at
/usr/lib/trelk-launcher/debian/libvolmibase.so. To try the launcher without
devices, install trelk-volmibase-sim instead.")

  set(CPACK_DEBIAN_SIM_PACKAGE_NAME trelk-volmibase-sim)
  set(CPACK_DEBIAN_SIM_PACKAGE_ENHANCES trelk-launcher)
  set(CPACK_DEBIAN_SIM_DESCRIPTION
"simulated device library for Trelk Launcher, for demos and tests
This is a stand-in for the device vendor's library, installed where Trelk
Launcher looks for that library:
/usr/lib/trelk-launcher/debian/libvolmibase.so.
It talks to no hardware at all: it simulates the devices that a text file
describes, named by the environment variable VOLMIBASE_SIM. Without that file
it has no devices.

It is meant for demos and for other projects' tests. A lab that drives real
devices needs the vendor's library instead: remove this package first.")
endif()

include(CPack)
