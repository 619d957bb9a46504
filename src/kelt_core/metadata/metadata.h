// The package model: records, install progress, version rules and references.
#pragma once

#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/log_hooks.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/progress.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/version.h"
