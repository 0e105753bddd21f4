#include "utils/dynamics/include/robot.hpp"

namespace zuvo {
namespace dyn {

template class Robot<14>;

}  // namespace dyn
}  // namespace zuvo
