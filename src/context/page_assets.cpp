/*
 * Wraps the page table linked into the executable in the shell's asset table type.
 */
#include "context/context.hpp"

extern const halvenor::shell::EmbeddedAssets halvenor_page_assets_table;

namespace halvenor::context {

shell::AssetTable page_assets() { return shell::AssetTable(&halvenor_page_assets_table); }

}  // namespace halvenor::context
