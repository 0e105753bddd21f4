#pragma once

// Everything of the TOPP-RA library in one include.
#include "planner/toppra/include/algorithm.h"
#include "planner/toppra/include/constraint.h"
#include "planner/toppra/include/geometric_path.h"
#include "planner/toppra/include/parametrizer.h"
#include "planner/toppra/include/piecewise_poly_path.h"
#include "planner/toppra/include/solver.h"
#include "planner/toppra/include/types.h"
