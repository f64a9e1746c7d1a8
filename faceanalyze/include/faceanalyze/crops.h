// Regions the attribute modules cut out of an image for a face rectangle. Each function answers
// false when the region would be empty or reach outside the image.
#pragma once

#include <opencv2/core.hpp>

namespace qmFaceAnalyze {

// The face rectangle itself.
bool FaceCropRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region);
// Widened by a fifth about the face, cut at the image border.
bool WidenedRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region);
// Upper two thirds of the face, widened by a fifth (glasses).
bool GlassesBandRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region);
// A quarter of the width added on every side (colour gender model).
bool QuarterMarginRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region);
// The head above and around the face (hat), shrunk until it fits the image.
bool HeadTopRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region);
// The lower face and chin (procedure mask), shrunk until it fits the image.
bool LowerFaceRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region);
// Rows from the middle line to one past the bottom, columns to one past the right edge (mouth).
bool LowerHalfRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region);
// Rows from the top to the middle line inclusive, columns to one past the right edge (eyes).
bool UpperHalfRegion(const cv::Rect& face, const cv::Size& image, cv::Rect* region);
// A 1.2 box kept centred on the face, trimmed symmetrically at the border.
bool CentredBox12Region(const cv::Rect& face, const cv::Size& image, cv::Rect* region);
// A 1.5 box about the face centre with a larger upward margin, cut at the border.
bool CentredBox15Region(const cv::Rect& face, const cv::Size& image, cv::Rect* region);

// Square of 1.4 times the face width about the face centre, possibly outside the image: the part
// inside the image and the pads (left, top, right, bottom) that restore the square.
struct KeyPointSquare {
    cv::Rect square;
    cv::Rect inside;
    int pad_left = 0, pad_top = 0, pad_right = 0, pad_bottom = 0;
};
bool KeyPointSquareOf(const cv::Rect& face, const cv::Size& image, KeyPointSquare* out);

// True when r is non-empty and lies inside an image of the given size.
bool RegionInside(const cv::Rect& r, const cv::Size& image);

} // namespace qmFaceAnalyze
