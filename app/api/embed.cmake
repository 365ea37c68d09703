# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed.cmake
# Writes a C++ source whose api::<FUNCTION>() returns the bytes of INPUT unchanged.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${source} by embed.cmake; edit the JSON file instead.\n"
    "#include \"app/api/api.hpp\"\n\nnamespace api {\n\nnamespace {\nconst unsigned char kDocument[] = {\n${bytes}\n};\n}  // namespace\n\n"
    "std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kDocument), sizeof kDocument}; }\n\n"
    "}  // namespace api\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
