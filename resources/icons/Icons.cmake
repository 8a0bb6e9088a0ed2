# The program's PNG icons: rendered at build time from the icon theme by our small Qt tool, then
# compiled into qv_ui as the resources ":/icons/<name>" (data.cpp pulls them in with
# Q_INIT_RESOURCE). No rendered PNG is kept in the repository. Included by ui/CMakeLists.txt.
set(QV_ICON_THEME_DIR /usr/share/icons/Adwaita CACHE PATH "The Adwaita icon theme the icons are rendered from")
set(qv_icons_dir ${PROJECT_SOURCE_DIR}/resources/icons)

# A host tool: built without the sanitizers, so that running it during the build reports nothing
# of Qt's own allocations.
add_executable(qv_render_icons ${qv_icons_dir}/RenderIcons.cpp)
target_compile_features(qv_render_icons PRIVATE cxx_std_20)
target_compile_options(qv_render_icons PRIVATE -Wall -Wextra -Wshadow $<$<BOOL:${QV_WERROR}>:-Werror>)
target_link_libraries(qv_render_icons PRIVATE Qt6::Gui)

set(qv_icons_table ${qv_icons_dir}/icons.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_icons_table})
file(STRINGS ${qv_icons_table} qv_icons_lines REGEX "^[A-Za-z]")
set(qv_icons_out ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(qv_icons_pngs)
set(qv_icons_qrc "<RCC>\n  <qresource prefix=\"/icons\">\n")
foreach(line ${qv_icons_lines})
    string(REGEX MATCH "^[A-Za-z0-9_]+" name "${line}")
    list(APPEND qv_icons_pngs ${qv_icons_out}/${name}.png)
    string(APPEND qv_icons_qrc "    <file alias=\"${name}\">${name}.png</file>\n")
endforeach()
string(APPEND qv_icons_qrc "  </qresource>\n</RCC>\n")
file(CONFIGURE OUTPUT ${qv_icons_out}/qv_icons.qrc CONTENT "${qv_icons_qrc}" @ONLY)

add_custom_command(
    OUTPUT ${qv_icons_pngs}
    COMMAND qv_render_icons ${qv_icons_table} ${QV_ICON_THEME_DIR} ${qv_icons_out}
    DEPENDS qv_render_icons ${qv_icons_table}
    COMMENT "Rendering the program's icons"
    VERBATIM)

qt_add_resources(qv_icons_sources ${qv_icons_out}/qv_icons.qrc)
target_sources(qv_ui PRIVATE ${qv_icons_sources})
