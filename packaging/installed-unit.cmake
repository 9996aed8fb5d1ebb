# Install code: installs the unit VELMORAN_BUILT_UNIT, written by VELMORAN_BUILT_EXECUTABLE,
# with its ExecStart naming the installed executable instead.
set(installed "${CMAKE_INSTALL_PREFIX}/bin/velmoran")
file(READ "${VELMORAN_BUILT_UNIT}" text)
string(FIND "${text}" "\nExecStart=${VELMORAN_BUILT_EXECUTABLE} " at)
if(at EQUAL -1)
  message(FATAL_ERROR
          "${VELMORAN_BUILT_UNIT} has no ExecStart line naming ${VELMORAN_BUILT_EXECUTABLE}")
endif()
string(REPLACE "\nExecStart=${VELMORAN_BUILT_EXECUTABLE} " "\nExecStart=${installed} " text
       "${text}")
# A folder of this install's own, so that installs running at once do not share the file.
string(RANDOM LENGTH 12 suffix)
set(staging "${VELMORAN_WORK_DIR}/install-${suffix}")
file(WRITE "${staging}/VelmoranMulticast.service" "${text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${staging}/VelmoranMulticast.service")
file(REMOVE_RECURSE "${staging}")
