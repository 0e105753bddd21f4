/*
 * Instantiates the Cartesian controller template for the template argument 7.
 */
#include "utils/controller/src/cartesian_controller.hpp"

template class zuvo::ctrl::CartesianController<7>;
