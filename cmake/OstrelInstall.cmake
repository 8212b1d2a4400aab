# cmake --install build --prefix P installs the libraries, their headers and the CMake package
# `ostrel`, so that a C++ program can find_package(ostrel) and link ostrel::ostrel (and ostrel::fem).
include(CMakePackageConfigHelpers)

set(OSTREL_INSTALL_TARGETS ostrel)
foreach(layer fem ostrel_expr ceedlite)
    if(TARGET ${layer})
        list(APPEND OSTREL_INSTALL_TARGETS ${layer})
    endif()
endforeach()

set_target_properties(${OSTREL_INSTALL_TARGETS} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${OSTREL_INSTALL_TARGETS} EXPORT ostrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)

foreach(dir Core Base Numerics Models Fem CeedLite)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir})
        install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel
            FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h" PATTERN "*.inl"
            PATTERN "tests" EXCLUDE PATTERN "bench" EXCLUDE)
    endif()
endforeach()

install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ostrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ostrelConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrelConfig.cmake ${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)
