// A picture of the memory map: the physical address space as bands coloured by effective type.
// The first MiB is drawn to scale, where the fixed ranges' 4 KiB pieces must stay visible; the
// whole space is drawn with each band's width growing with the logarithm of its size, so that a
// 4 KiB range and a 60 GiB one are both readable. Band edges carry their addresses, and the memory
// each warning concerns is marked above the bands with the warning's number.
#ifndef CACHECTL_SVG_H_
#define CACHECTL_SVG_H_

#include <string>
#include <vector>

#include "MtrrMap.h"
#include "Warning.h"

namespace cachectl {

// The SVG document for State, titled Title, with Warnings listed and marked.
std::string RenderSvg(const std::string &Title, const mtrrmap::MtrrState &State, const std::vector<Warning> &Warnings);

// An InputError naming Path ("--svg PATH: ...") unless WriteSvgFile can be expected to write it:
// a file name, not a directory, in a directory that exists, writable. For a check before a run,
// so that a picture that cannot be written is found before the work that draws it.
void CheckSvgPath(const std::string &Path);

// Writes Svg to Path; an InputError if the file cannot be written.
void WriteSvgFile(const std::string &Path, const std::string &Svg);

}  // namespace cachectl

#endif  // CACHECTL_SVG_H_
