// Anchor translation unit of libzuvo.so; the components bring everything else.
namespace zuvo {
const char* libraryVersion() { return "0.1.0"; }
}  // namespace zuvo
