# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS): sets a .deb's
# Installed-Size as dpkg-gencontrol computes it, each regular file and symbolic link in used KiB
# (a link by the length of its target) and 1 KiB for anything else, since CPack's own count takes
# each of a shared library's links for another copy of the library. A package with shared
# libraries gets dpkg's ldconfig trigger, as Debian's own packages do, in place of the maintainer
# scripts CPack writes only to call ldconfig.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    set(tree "${CPACK_TOPLEVEL_DIRECTORY}/installed-size")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
                    COMMAND_ERROR_IS_FATAL ANY)

    set(kib 0)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^${tree}/DEBIAN(/|$)")
            continue()
        endif()
        if(IS_SYMLINK "${entry}")
            file(READ_SYMLINK "${entry}" target)
            string(LENGTH "${target}" bytes)
        elseif(IS_DIRECTORY "${entry}")
            math(EXPR kib "${kib} + 1")
            continue()
        else()
            file(SIZE "${entry}" bytes)
        endif()
        math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endforeach()
    # The package root itself.
    math(EXPR kib "${kib} + 1")

    if(EXISTS "${tree}/DEBIAN/shlibs")
        foreach(script postinst postrm)
            # Only CPack's own, which does nothing but call ldconfig.
            if(EXISTS "${tree}/DEBIAN/${script}")
                file(STRINGS "${tree}/DEBIAN/${script}" lines REGEX "^[^#]")
                list(FILTER lines EXCLUDE REGEX
                     "^(set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi)$")
                if(NOT lines)
                    file(REMOVE "${tree}/DEBIAN/${script}")
                endif()
            endif()
        endforeach()
        file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    endif()

    file(READ "${tree}/DEBIAN/control" control)
    string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}" control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
