# SPDX-License-Identifier: MIT
# Man pages, package documents and the Debian packages: one package a program, so that a headless
# Pi can install Glowline without Qt. `cpack` in the build folder makes them.

set(GLOW_MAINTAINER "Glowdial maintainers <maintainers@glowdial.invalid>"
    CACHE STRING "Maintainer named in the Debian packages and their changelogs")
# The packages of each Debian release are told apart, and upgrade in order across a release
# upgrade, by Debian's convention for one upload built per release: 1.0.0-1~deb12 sorts before
# 1.0.0-1~deb13, and both before a later 1.0.0-1.
file(STRINGS /etc/os-release glow_host_release REGEX "^VERSION_ID=")
string(REGEX MATCH "[0-9]+" glow_host_release "${glow_host_release}")
set(GLOW_DEBIAN_RELEASE "${glow_host_release}"
    CACHE STRING "Debian release the packages are built for (12, 13)")
set(glow_codename_12 bookworm)
set(glow_codename_13 trixie)
set(GLOW_DEB_REVISION 1~deb${GLOW_DEBIAN_RELEASE})
set(GLOW_DEB_DISTRIBUTION ${glow_codename_${GLOW_DEBIAN_RELEASE}})
if(NOT GLOW_DEB_DISTRIBUTION)
    set(GLOW_DEB_DISTRIBUTION unstable)
endif()

# The architecture the programs are built for, in Debian's words (armhf, arm64).
if(CMAKE_CROSSCOMPILING)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE glow_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
    execute_process(COMMAND dpkg --print-architecture
                    OUTPUT_VARIABLE glow_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# Installs COMPONENT's man page and, for its package, copyright and changelog, all compressed the
# way Debian wants them (gzip -9n: no name, no time stamp, so the package builds reproducibly).
function(glow_install_documents component man_page)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/doc-${component})
    file(MAKE_DIRECTORY ${out})
    set(VERSION ${PROJECT_VERSION})
    set(PACKAGE ${component})
    set(REVISION ${GLOW_DEB_REVISION})
    set(DISTRIBUTION ${GLOW_DEB_DISTRIBUTION})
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
    # Without its Wayland platform plugin Qt falls back to X11 through Xwayland without a word;
    # the Raspberry Pi desktop is Wayland, so bring the plugin along unless told not to.
    if(QT_MAJOR EQUAL 6)
        set(CPACK_DEBIAN_GLOWDIAL_PACKAGE_RECOMMENDS qt6-wayland)
    else()
        set(CPACK_DEBIAN_GLOWDIAL_PACKAGE_RECOMMENDS qtwayland5)
    endif()
endif()

# Debian's armhf is ARMv7, but Raspberry Pi OS's 32-bit image also runs on the ARMv6 Pi 1 and
# Zero, where the programs would die at once: packages built for ARMv7 refuse to install there.
# Those built on such a Pi, by its own ARMv6 compiler, need no such check.
if(glow_deb_arch STREQUAL "armhf")
    include(CheckCXXSourceCompiles)
    check_cxx_source_compiles("
        #if __ARM_ARCH < 7
        #error ARMv6 or older
        #endif
        int main() { return 0; }" GLOW_ARMV7)
endif()
if(GLOW_ARMV7)
    foreach(component ${CPACK_COMPONENTS_ALL})
        set(PACKAGE ${component})
        configure_file(${PROJECT_SOURCE_DIR}/cmake/preinst-armhf.in
                       ${CMAKE_CURRENT_BINARY_DIR}/control-${component}/preinst @ONLY)
        string(TOUPPER ${component} upper)
        set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/control-${component}/preinst)
        set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    endforeach()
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
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${glow_deb_arch})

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
