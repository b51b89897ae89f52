# Writes OUT: a C++ source that holds every SQL file of the migrations folder, in the
# order of their names, as bot::migrations(). Run by the build whenever one changes.
file(GLOB files ${DIR}/*.sql)
list(SORT files)
set(body "")
foreach(f ${files})
  get_filename_component(name ${f} NAME_WE)
  file(READ ${f} sql)
  string(APPEND body "        {\"${name}\", R\"migration_sql(${sql})migration_sql\"},\n")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from bot/migrations by embed.cmake; edit the SQL files instead.
#include \"bot/src/db.hpp\"

namespace bot {

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> all{
${body}    };
    return all;
}

}  // namespace bot
")
configure_file(${OUT}.tmp ${OUT} COPYONLY)
