#include "utils/dynamics/include/robot.hpp"

namespace zuvo {
namespace dyn {

template class Robot<7>;

}  // namespace dyn
}  // namespace zuvo
