# What `cmake --install` puts under the prefix, and the Debian package made of it:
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
# Everything but the Python module (which says so itself) is the library's component.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME library)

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
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/lib/camTap.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/camTap)
if(TARGET camtap_platform)
    set(camtap_platform_headers base.h com.h dshow.h platform.h)
    if(CAMTAP_INSTALL_TEST_CONTROL)
        list(APPEND camtap_platform_headers testing.h virtual_camera.h)
    endif()
    list(TRANSFORM camtap_platform_headers PREPEND ${PROJECT_SOURCE_DIR}/platform/include/win32/)
    install(FILES ${camtap_platform_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/camTap/win32)
endif()

# The platform starts it for each settings window (it looks relative to the installed library
# or program first, then here).
if(TARGET camtap_settings_window)
    install(TARGETS camtap_settings_window RUNTIME DESTINATION ${CAMTAP_WINDOW_PROGRAM_DIR})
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
    install(TARGETS ${camtap_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The camtap manual page, compressed as Debian wants it (man reads it so anywhere).
if(TARGET camtap_tool)
    install(FILES ${CAMTAP_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/camtap)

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
# Whoever builds a package for others names themselves here.
set(CAMTAP_DEB_MAINTAINER "the camTap developers <camtap@example.org>" CACHE STRING
    "The Debian package's Maintainer field: name <address>")
set(CPACK_PACKAGE_CONTACT "${CAMTAP_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAMTAP_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "video capture library with the camtap tool and a demonstration program")
# The .deb's extended description, its lines as they are shown.
set(CPACK_PACKAGE_DESCRIPTION "camTap hands an application the frames of up to twenty cameras as
24-bit RGB pictures, in the size, frame rate and pixel format it asks for.
It is a DirectShow client that runs on its own implementation of that part
of Windows, with V4L2 webcams and capture cards and with virtual cameras.
The package holds the shared libraries, their headers, CMake and pkg-config
files, the camtap command-line tool and the demonstration program.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Runtime dependencies as dpkg-shlibdeps reads them from the binaries; the shlibs file tells
# other packages' dpkg-shlibdeps what the libraries' SONAMEs need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
if(CAMTAP_STATIC_PACKAGE)
    # The static libraries and their CMake package need these to link.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libyuv-dev, libturbojpeg0-dev, libjpeg-dev")
endif()
# CPack counts a shared library's symbolic links as copies of it in Installed-Size, and calls
# ldconfig from maintainer scripts of its own; the script sets the field again as
# dpkg-gencontrol counts, and puts dpkg's ldconfig trigger in place of those scripts.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debInstalledSize.cmake)
# The Python module is a package of its own, python3-camtap: it needs Python 3 and numpy,
# which a C++ user of the library should not have to install. Its extension links only the
# library and the C++ runtime, which camtap's own dependencies bring (dpkg-shlibdeps would look
# for libcamtap among the installed packages); the interpreter's ABI tag pins its minor version.
if(CAMTAP_BUILD_PYTHON)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL library python)
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME camtap)
    # A component's package takes its own description (after the summary line).
    set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-camtap)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_COMPONENT_PYTHON_DESCRIPTION "camtap, the Python module of camTap: the devices with
their modes, and frames as numpy arrays from Python 3.")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_GENERATE_SHLIBS OFF)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-camtap COMPONENT python)
    math(EXPR camtap_python_next "${Python3_VERSION_MINOR} + 1")
    set(camtap_python_minor "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "camtap (= ${PROJECT_VERSION}), python3 (>= ${camtap_python_minor}), python3 (<< ${Python3_VERSION_MAJOR}.${camtap_python_next}), python3-numpy")
endif()
# CPack writes its configuration into the top build folder: a project that takes camTap in
# keeps its own.
if(PROJECT_IS_TOP_LEVEL)
    include(CPack)
endif()
