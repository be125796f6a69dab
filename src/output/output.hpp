// Everything of output/ in one include: the IO object, styles and NoColor, status marks and
// key-value lines, tables, JSON printing, the spinner and the y/N answer.
#pragma once

#include "output/io.hpp"
#include "output/json.hpp"
#include "output/print.hpp"
#include "output/prompt.hpp"
#include "output/spinner.hpp"
#include "output/style.hpp"
#include "output/table.hpp"
