#pragma once
// Every endpoint of the library view, for the route table.
#include "handlers/library/full_image.hpp"
#include "handlers/library/listing.hpp"
#include "handlers/library/page.hpp"
#include "handlers/library/presets.hpp"
#include "handlers/library/stats.hpp"
#include "handlers/library/tag_counts.hpp"
#include "handlers/library/user_tag.hpp"
