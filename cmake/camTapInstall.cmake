# What `cmake --install` puts under the prefix, and the Debian packages made of it (one for each
# install component: runtime libcamtap<SONAME version>, development libcamtap-dev, tools camtap,
# python python3-camtap):
#   lib/        libcamtap and libcamtap_platform (static, or shared with BUILD_SHARED_LIBS)
#   include/camTap/  camTap.h and the platform headers it includes
#   lib/cmake/camTap/  the CMake package (targets camTap::camtap, camTap::platform)
#   lib/pkgconfig/camtap.pc
#   bin/        the camtap tool and the demonstration program
#   share/man/man1/camtap.1.gz, share/doc/camtap/copyright (the licence)
#   libexec/camtap/  camtap-settings-window, the program that shows the settings windows
#   lib/python3/dist-packages/camtap/  the Python module (python/; lib/python3.X/dist-packages
#               under another prefix than /usr), its own component
# The test-control header only with CAMTAP_INSTALL_TEST_CONTROL; tests and benchmarks never.
include(CMakePackageConfigHelpers)
# The shared libraries are the runtime component; what builds against them is the development
# one; the programs and their manual page are the tools. The Python module says so itself.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME development)
set(CAMTAP_LIBRARY_PACKAGE libcamtap${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

set(CAMTAP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/camTap)
get_target_property(camtap_type camtap TYPE)
if(camtap_type STREQUAL "SHARED_LIBRARY")
    set(CAMTAP_STATIC_PACKAGE FALSE)
else()
    set(CAMTAP_STATIC_PACKAGE TRUE)
endif()

# The libraries of the package: the library, and the platform where this build has one of its
# own (a build for Windows links the system's DirectShow instead).
set(camtap_libraries camtap)
if(TARGET camtap_platform)
    list(APPEND camtap_libraries camtap_platform)
    set_target_properties(camtap_platform PROPERTIES EXPORT_NAME platform)
endif()
# While the version is 0.x a minor step may change the ABI, so the SONAME carries both numbers.
set_target_properties(${camtap_libraries} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set_target_properties(camtap PROPERTIES EXPORT_NAME camtap)
if(NOT CAMTAP_STATIC_PACKAGE)
    # libcamtap finds the platform library beside it in any prefix: a program's RUNPATH does not
    # serve the libraries it loads.
    set_target_properties(camtap PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS ${camtap_libraries} EXPORT camTapTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(FILES ${PROJECT_SOURCE_DIR}/lib/camTap.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/camTap)
if(TARGET camtap_platform)
    # Every header platform.h includes: the library's header includes platform.h.
    set(camtap_platform_headers base.h cfgmgr.h com.h decode_quality.h device_controls.h dshow.h
                                modules.h platform.h)
    if(CAMTAP_INSTALL_TEST_CONTROL)
        list(APPEND camtap_platform_headers testing.h virtual_camera.h)
    endif()
    list(TRANSFORM camtap_platform_headers PREPEND ${PROJECT_SOURCE_DIR}/platform/include/win32/)
    install(FILES ${camtap_platform_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/camTap/win32)
endif()

# The platform starts it for each settings window (it looks relative to the installed library
# or program first, then here).
if(TARGET camtap_settings_window)
    install(TARGETS camtap_settings_window RUNTIME DESTINATION ${CAMTAP_WINDOW_PROGRAM_DIR}
            COMPONENT tools)
endif()

# Programs find the shared libraries beside them wherever the prefix is.
file(RELATIVE_PATH camtap_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(camtap_programs)
if(TARGET camtap_tool)
    list(APPEND camtap_programs camtap_tool)
endif()
if(TARGET camTapDemo)
    list(APPEND camtap_programs camTapDemo)
endif()
if(camtap_programs)
    if(NOT CAMTAP_STATIC_PACKAGE)
        set_target_properties(${camtap_programs} PROPERTIES
            INSTALL_RPATH "$ORIGIN/${camtap_bin_to_lib}")
    endif()
    install(TARGETS ${camtap_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# The camtap manual page, compressed as Debian wants it (man reads it so anywhere).
if(TARGET camtap_tool)
    install(FILES ${CAMTAP_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
if(TARGET camTapDemo)
    install(FILES ${CAMTAP_DEMO_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# The licence, in the form Debian reads at /usr/share/doc/<package>/copyright: LICENSE's
# permission text as the paragraph of an Expat (MIT) licence.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE camtap_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" camtap_copyright_line "${camtap_license}")
set(CAMTAP_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${camtap_license}" "Permission is hereby granted" camtap_permission_start)
string(SUBSTRING "${camtap_license}" ${camtap_permission_start} -1 camtap_license_text)
string(STRIP "${camtap_license_text}" camtap_license_text)
string(REGEX REPLACE "\n\n" "\n.\n" camtap_license_text "${camtap_license_text}")
string(REGEX REPLACE "\n" "\n " CAMTAP_LICENSE_TEXT " ${camtap_license_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
# Whoever builds a package for others names themselves here.
set(CAMTAP_DEB_MAINTAINER "the camTap developers <camtap@example.org>" CACHE STRING
    "The Debian package's Maintainer field: name <address>")
# An install has it once, as the tools' package does; each other package has its own copy.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/camtap COMPONENT tools)
set(camtap_doc_components runtime development)
set(camtap_doc_packages ${CAMTAP_LIBRARY_PACKAGE} libcamtap-dev)
foreach(component package IN ZIP_LISTS camtap_doc_components camtap_doc_packages)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# Each Debian package's changelog (Debian's format, one entry: this version), only in the
# packages. Its date is the source's (SOURCE_DATE_EPOCH, as Debian's builds set it) or the
# build's.
string(TIMESTAMP camtap_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/changelog
     "camtap (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * camTap ${PROJECT_VERSION}.\n\n"
     " -- ${CAMTAP_DEB_MAINTAINER}  ${camtap_changelog_date}\n")
execute_process(COMMAND gzip -9 -n -f -k ${CMAKE_CURRENT_BINARY_DIR}/changelog
                COMMAND_ERROR_IS_FATAL ANY)
set(camtap_changelog_components runtime development tools python)
set(camtap_changelog_packages ${CAMTAP_LIBRARY_PACKAGE} libcamtap-dev camtap python3-camtap)
foreach(component package IN ZIP_LISTS camtap_changelog_components camtap_changelog_packages)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# CMake package.
install(EXPORT camTapTargets NAMESPACE camTap:: DESTINATION ${CAMTAP_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/camTapConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/camTapConfig.cmake INSTALL_DESTINATION ${CAMTAP_CMAKE_DIR})
# 0.x: only the same minor version promises the same interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/camTapConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/camTapConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/camTapConfigVersion.cmake
        DESTINATION ${CAMTAP_CMAKE_DIR})

# pkg-config file. A shared build hides the platform's dependencies inside its libraries, so
# only a static build names them; naming them in a shared build would make `pkg-config
# --cflags` fail wherever their development packages are missing.
if(CAMTAP_STATIC_PACKAGE)
    set(CAMTAP_PC_PRIVATE "Requires.private: libturbojpeg libjpeg\nLibs.private: -lyuv -pthread\n")
else()
    set(CAMTAP_PC_PRIVATE "")
endif()
# The prefix is the one installed to (`--prefix` may differ from CMAKE_INSTALL_PREFIX), so the
# file is finished at install time.
set(CAMTAP_PC_PREFIX "@CAMTAP_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/camtap.pc.in ${CMAKE_CURRENT_BINARY_DIR}/camtap.pc.in
               @ONLY)
install(CODE "
    set(CAMTAP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/camtap.pc.in\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/camtap.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/camtap.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Debian package: `cpack -G DEB` in the build directory. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for Debian's multiarch library directory.
set(CPACK_PACKAGE_NAME camtap)
set(CPACK_PACKAGE_VENDOR "the camTap developers")
set(CPACK_PACKAGE_CONTACT "${CAMTAP_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAMTAP_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Each package's summary is the first line of its component's description.
set(camtap_about "camTap hands an application the frames of up to twenty cameras as
24-bit RGB pictures, in the size, frame rate and pixel format it asks for.
It is a DirectShow client that runs on its own implementation of that part
of Windows, with V4L2 webcams and capture cards and with virtual cameras.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
# The library package's shlibs file (only it has libraries with a SONAME).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(camtap_exact "(= ${PROJECT_VERSION})")
# CPack counts a shared library's symbolic links as copies of it in Installed-Size, and calls
# ldconfig from maintainer scripts of its own; the script sets the field again as
# dpkg-gencontrol counts, and puts dpkg's ldconfig trigger in place of those scripts.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debInstalledSize.cmake)

# The shared libraries, named after their SONAME's version. dpkg-shlibdeps reads their
# dependencies from them; their shlibs file tells other packages' dpkg-shlibdeps which package
# brings the SONAMEs.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${CAMTAP_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "video capture library - shared libraries")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "video capture library - shared libraries
${camtap_about}
This package holds the shared libraries: libcamtap and libcamtap_platform,
the platform it runs on.")

# Headers, CMake package, pkg-config file, the libraries' development links (and the static
# libraries in a static build, which need the development packages of what they link).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libcamtap-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(CAMTAP_STATIC_PACKAGE)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libyuv-dev, libturbojpeg0-dev, libjpeg-dev")
else()
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${CAMTAP_LIBRARY_PACKAGE} ${camtap_exact}")
endif()
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "video capture library - development files
${camtap_about}
This package holds the headers, the CMake package camTap and the
pkg-config file camtap.")

# The programs: dpkg-shlibdeps finds the libraries they link in the build tree, where no package
# owns them, so the library package is named here.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME camtap)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib ${PROJECT_BINARY_DIR}/platform)
if(NOT CAMTAP_STATIC_PACKAGE)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CAMTAP_LIBRARY_PACKAGE} ${camtap_exact}")
endif()
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "video capture library - command-line tool and demonstration
${camtap_about}
This package holds camtap, the command-line tool that lists the devices
and their modes, grabs frames and shows a device's settings, and
camTapDemo, which shows two cameras' live pictures in a window.")

set(CPACK_COMPONENTS_ALL development tools)
if(NOT CAMTAP_STATIC_PACKAGE)
    list(PREPEND CPACK_COMPONENTS_ALL runtime)
endif()

# The Python module: it needs Python 3 and numpy, which a C++ user of the library should not
# have to install. As for the tools, the library package is named here; the interpreter's ABI
# tag pins its minor version.
if(CAMTAP_BUILD_PYTHON)
    list(APPEND CPACK_COMPONENTS_ALL python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-camtap)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_COMPONENT_PYTHON_DESCRIPTION "video capture library - Python 3 module
${camtap_about}
This package holds camtap, the Python module: the devices with their
modes, and frames as numpy arrays.")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/python3-camtap/prerm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-camtap COMPONENT python)
    math(EXPR camtap_python_next "${Python3_VERSION_MINOR} + 1")
    set(camtap_python_minor "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
    set(camtap_python_library "${CAMTAP_LIBRARY_PACKAGE} ${camtap_exact}, ")
    if(CAMTAP_STATIC_PACKAGE)
        set(camtap_python_library "")
    endif()
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "${camtap_python_library}python3 (>= ${camtap_python_minor}), python3 (<< ${Python3_VERSION_MAJOR}.${camtap_python_next}), python3-numpy")
endif()
# CPack writes its configuration into the top build folder: a project that takes camTap in
# keeps its own.
if(PROJECT_IS_TOP_LEVEL)
    include(CPack)
endif()
