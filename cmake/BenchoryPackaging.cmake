# Install rules and the two Debian packages made from them by CPack.
#
# Installed layout (prefix /usr in the packages):
#   bin/                         benchory, benchory-cli, tavik-sim
#   lib/benchory/                the program folder: libCorvane.so, libKelmar.so,
#                                libSorbel.so, Pelmora.exe, Wipora.exe
#   lib/udev/                    the udev rule and its helper benchory-devicemap
#   share/applications, share/metainfo, share/icons/hicolor, share/man/man1
# The working files (the flag file copy, the engine's trace files) go into the
# user's state folder when installed (pc::WorkingFolder), never under the prefix.
#
# Components: "benchory" (everything but the emulator) and "tavik-sim".

include(GNUInstallDirs)
# Installing (and CPack) takes what has been built instead of building the
# whole tree with its tests first: scripts/package builds what the packages hold.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(benchory_program_dir ${BENCHORY_INSTALL_PROGRAM_DIR})
set(benchory_assets ${CMAKE_SOURCE_DIR}/packaging)
set(benchory_app_id org.benchory.Benchory)

# The programs in bin/ find the libraries through their run path; what is
# installed into the program folder needs none of its own.
foreach(program benchory benchory-cli)
    if(TARGET ${program})
        set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${benchory_program_dir}")
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT benchory)
    endif()
endforeach()
foreach(library Corvane Kelmar Sorbel)
    if(TARGET ${library})
        set_target_properties(${library} PROPERTIES INSTALL_RPATH "")
        install(TARGETS ${library} LIBRARY DESTINATION ${benchory_program_dir} COMPONENT benchory)
    endif()
endforeach()
# Benchory copies these to the phone from its program folder.
foreach(program pelmora wipora)
    if(TARGET ${program})
        set_target_properties(${program} PROPERTIES INSTALL_RPATH "")
        install(TARGETS ${program} RUNTIME DESTINATION ${benchory_program_dir}
                PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
                COMPONENT benchory)
    endif()
endforeach()
if(TARGET benchory-devicemap)
    set_target_properties(benchory-devicemap PROPERTIES INSTALL_RPATH "")
endif()

# Manual pages and the changelog go in compressed, as Debian wants them and
# man reads them.
set(benchory_package_files ${CMAKE_BINARY_DIR}/packaging)
find_program(BENCHORY_GZIP gzip REQUIRED)
set(compressed)
foreach(file changelog man/benchory.1 man/benchory-cli.1 man/tavik-sim.1)
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${benchory_package_files}/${name}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${benchory_package_files}
        COMMAND ${BENCHORY_GZIP} -9n -c ${benchory_assets}/${file} > ${benchory_package_files}/${name}.gz
        DEPENDS ${benchory_assets}/${file} VERBATIM)
    list(APPEND compressed ${benchory_package_files}/${name}.gz)
endforeach()
add_custom_target(benchory_package_files ALL DEPENDS ${compressed})

# Each package carries its copyright and changelog.
foreach(component benchory tavik-sim)
    install(FILES ${benchory_assets}/copyright ${benchory_package_files}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${component} COMPONENT ${component})
endforeach()

if(TARGET tavik-sim)
    set_target_properties(tavik-sim PROPERTIES INSTALL_RPATH "")
    install(TARGETS tavik-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tavik-sim)
    install(FILES ${benchory_package_files}/tavik-sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT tavik-sim)
endif()
if(TARGET benchory-cli)
    install(FILES ${benchory_package_files}/benchory-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT benchory)
endif()
if(TARGET benchory)
    install(FILES ${benchory_assets}/${benchory_app_id}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT benchory)
    install(FILES ${benchory_assets}/${benchory_app_id}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT benchory)
    set(icons ${CMAKE_SOURCE_DIR}/Benchory/app/icons)
    foreach(size 16 32 48 256)
        install(FILES ${icons}/benchory-${size}.png RENAME benchory.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT benchory)
    endforeach()
    install(FILES ${icons}/benchory.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
            COMPONENT benchory)
    install(FILES ${benchory_package_files}/benchory.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT benchory)
endif()

# ---- Debian packages (cpack -G DEB, see scripts/package) -------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME benchory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Benchory developers")
set(BENCHORY_PACKAGE_CONTACT "Benchory maintainers <maintainers@users.noreply.c-seed-edcb7071.example>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${BENCHORY_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)

set(CPACK_COMPONENTS_ALL benchory tavik-sim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_BENCHORY_PACKAGE_NAME benchory)
set(CPACK_DEBIAN_TAVIK-SIM_PACKAGE_NAME tavik-sim)
set(CPACK_DEBIAN_TAVIK-SIM_PACKAGE_SECTION devel)
# The summary line, then the long description (CPack indents it).
set(CPACK_COMPONENT_BENCHORY_DESCRIPTION "factory and service tool for the Tavik phone
Benchory shows and sets a Tavik phone's production station states, reads and
writes its identity (serial number, IMEI, Bluetooth address), backs up and
restores its calibration data and switches it into TAT, AT command and
download mode, over the phone's diagnostic serial port or its remote API.
This package holds the dialog (benchory), the command line for production
line scripts (benchory-cli), the programs it runs on the phone and the udev
rule that registers a phone's diagnostic port.")
set(CPACK_COMPONENT_TAVIK-SIM_DESCRIPTION "emulated Tavik phone for test benches and training
tavik-sim emulates a Tavik phone on both of its roads, the diagnostic serial
port (a pseudo-terminal) and the remote API (a local socket), with its flash
records and its calibration data, so that Benchory can be run, tested and
learnt without a phone. A control command unplugs, replugs and reboots it and
injects faults.")

include(CPack)
