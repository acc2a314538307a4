// Placeholder: filled in by its module.
#pragma once
#include "ce/types.h"
