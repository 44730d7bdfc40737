// Compiles the seam header on its own, so that it stays self-contained.
#include "qor_common/fs/detail/seams.hpp"
