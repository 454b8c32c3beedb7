#include <vector>

#include "homomorphic_operations/clear_operations.h"

namespace homomorphic_operations {

at::Tensor unfold_patches(const at::Tensor& x, at::IntArrayRef kernel_size,
                          at::IntArrayRef padding, at::IntArrayRef stride) {
  const std::vector<int64_t> dilation = {1, 1};
  if (x.scalar_type() != at::kLong) {
    return at::im2col(x, kernel_size, dilation, padding, stride);
  }

  // The library's im2col has no int64 kernel, and float64 would round values
  // above 2^53. Instead it unfolds a float64 map of positions (p + 1 for the
  // element at flat position p of one image, exact: an image in memory holds
  // far fewer than 2^53 elements), which gives the library's shape checks and
  // layout, 0 marking padding; the int64 values are then gathered by it.
  const bool batched = x.dim() == 4;
  std::vector<int64_t> image_sizes = x.sizes().vec();
  if (batched) image_sizes[0] = 1;
  int64_t image_numel = 1;
  for (int64_t size : image_sizes) image_numel *= size;
  const at::Tensor positions =
      at::arange(1, image_numel + 1, at::TensorOptions().dtype(at::kDouble)).view(image_sizes);
  const at::Tensor index =
      at::im2col(positions, kernel_size, dilation, padding, stride).to(at::kLong);

  if (batched) {
    const int64_t batch = x.size(0);
    const at::Tensor padded =
        at::cat({at::zeros({batch, 1}, x.options()), x.reshape({batch, image_numel})}, 1);
    return padded.index_select(1, index.flatten()).view({batch, index.size(1), index.size(2)});
  }
  const at::Tensor padded = at::cat({at::zeros({1}, x.options()), x.reshape({-1})});
  return padded.index_select(0, index.flatten()).view(index.sizes());
}

}  // namespace homomorphic_operations
