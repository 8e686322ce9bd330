// The content's shared tables and rule helpers, in one include.
#pragma once

#include "rules/helpers/categories.h"
#include "rules/helpers/classifiers.h"
#include "rules/helpers/command_line_table.h"
#include "rules/helpers/reference_lists.h"
#include "rules/helpers/rule_helpers.h"
#include "rules/helpers/shared_helpers.h"
