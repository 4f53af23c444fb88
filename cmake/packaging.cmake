# SPDX-License-Identifier: MIT
# Man pages, package documents and the Debian packages: one package a program, so that a headless
# Pi can install Glowline without Qt. `cpack` in the build folder makes them.

set(GLOW_MAINTAINER "Glowdial maintainers <maintainers@glowdial.invalid>"
    CACHE STRING "Maintainer named in the Debian packages and their changelogs")
set(GLOW_DEB_REVISION 1)

# Installs COMPONENT's man page and, for its package, copyright and changelog, all compressed the
# way Debian wants them (gzip -9n: no name, no time stamp, so the package builds reproducibly).
function(glow_install_documents component man_page)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/doc-${component})
    file(MAKE_DIRECTORY ${out})
    set(VERSION ${PROJECT_VERSION})
    set(PACKAGE ${component})
    set(REVISION ${GLOW_DEB_REVISION})
    set(MAINTAINER ${GLOW_MAINTAINER})
    get_filename_component(page ${man_page} NAME)
    configure_file(${man_page} ${out}/${page} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${out}/changelog.Debian @ONLY)
    foreach(file ${page} changelog.Debian)
        execute_process(COMMAND gzip -9nf ${out}/${file})
    endforeach()

    install(FILES ${out}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright ${out}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${component} COMPONENT ${component})
endfunction()

glow_install_documents(glowline ${PROJECT_SOURCE_DIR}/glowline/glowline.1)
set(CPACK_COMPONENTS_ALL glowline)
if(glow_qt_found)
    glow_install_documents(glowdial ${PROJECT_SOURCE_DIR}/glowdial/glowdial.1)
    list(APPEND CPACK_COMPONENTS_ALL glowdial)

    # dpkg-shlibdeps sees only the linked libraries. Qt loads its X11 platform plugin at run
    # time; name the package that ships it, whichever it is on this release.
    if(QT_MAJOR EQUAL 6)
        set(xcb_plugin ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}/platforms/libqxcb.so)
    elseif(TARGET Qt5::QXcbIntegrationPlugin)
        get_target_property(xcb_plugin Qt5::QXcbIntegrationPlugin LOCATION)
    endif()
    execute_process(COMMAND dpkg-query -S ${xcb_plugin}
                    OUTPUT_VARIABLE xcb_owner ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "^[^:,]+" xcb_package "${xcb_owner}")
    if(xcb_package)
        set(CPACK_DEBIAN_GLOWDIAL_PACKAGE_DEPENDS ${xcb_package})
    else()
        message(WARNING "No Debian package owns ${xcb_plugin}: glowdial's package will not name it")
    endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Glowdial developers")
# Each package has a summary of its own: the first line of its description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # name_version-revision_arch.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE ${GLOW_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${GLOW_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()

set(CPACK_DEBIAN_GLOWDIAL_PACKAGE_NAME glowdial)
set(CPACK_DEBIAN_GLOWDIAL_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_GLOWDIAL_DESCRIPTION
    "Raspberry Pi CPU temperature on a seven-segment display
Glowdial is a small window that shows the temperature of the Raspberry Pi's
CPU, read from the kernel's thermal zone 0, on a green seven-segment display.
It refreshes every 2 seconds with the mean of four readings and shows three
dashes rather than a temperature when the sensor cannot be read.")
set(CPACK_DEBIAN_GLOWLINE_PACKAGE_NAME glowline)
set(CPACK_DEBIAN_GLOWLINE_DESCRIPTION
    "Raspberry Pi CPU temperature on the console
Glowline prints the temperature of the Raspberry Pi's CPU, read from the
kernel's thermal zone 0, as one line every 2 seconds until it is stopped.
It needs no graphical environment and no Qt.")

include(CPack)
