# What `cmake --install` puts under the prefix, and the Debian package made of it:
#   lib/        libcamtap and libcamtap_platform (static, or shared with BUILD_SHARED_LIBS)
#   include/camTap/  camTap.h and the platform headers it includes
#   lib/cmake/camTap/  the CMake package (targets camTap::camtap, camTap::platform)
#   lib/pkgconfig/camtap.pc
#   bin/        the camtap tool and the demonstration program
#   libexec/camtap/  camtap-settings-window, the program that shows the settings windows
# The test-control header only with CAMTAP_INSTALL_TEST_CONTROL; tests and benchmarks never.
include(CMakePackageConfigHelpers)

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
        list(APPEND camtap_platform_headers testing.h)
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
set(CPACK_PACKAGE_VENDOR "camTap")
set(CPACK_PACKAGE_CONTACT "camTap developers <camtap@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "video capture library with the camtap tool and a demonstration program")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Runtime dependencies as dpkg-shlibdeps reads them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CAMTAP_STATIC_PACKAGE)
    # The static libraries and their CMake package need these to link.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libyuv-dev, libturbojpeg0-dev, libjpeg-dev")
endif()
include(CPack)
