// Text-line detection from maximally stable extremal regions, without a network.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace mser_text_detect {

// One character candidate: the MSER region index, its box and (in lines handed out) its pixels.
struct TextChar {
    int id = 0;
    cv::Rect_<int> rect;
    std::vector<cv::Point_<int>> points;
};

// A possible neighbourhood of candidates i and j; cost = hcost + vcost.
struct link_t {
    int i = 0;
    int j = 0;
    float cost = 0.f;
    float vcost = 0.f;
    float hcost = 0.f;
};

struct TextLine {
    // member -> (partner, cost of the link that brought it in)
    std::map<int, std::pair<int, float>> innerLinks;
    // ((member, partner), cost), ascending by cost
    std::vector<std::pair<std::pair<int, int>, float>> linkList;
    cv::Rect_<int> rect;
    std::vector<TextChar> chars;
    float meanLinkCost = 0.f;
    int clearFlag = 0;
};

bool lowLinkCost(const link_t& a, const link_t& b);
bool lowLinkCost_pair(const std::pair<std::pair<int, int>, float>& a, const std::pair<std::pair<int, int>, float>& b);
void exchange_link_i_j(link_t& link);

} // namespace mser_text_detect

class MserTextDetect {
public:
    using Regions = std::vector<std::vector<cv::Point_<int>>>;
    using Boxes = std::vector<cv::Rect_<int>>;
    using Groups = std::map<int, std::set<int>>;
    using Lists = std::map<int, std::vector<int>>;

    // Always 0; lines is replaced. The image may be BGR or gray.
    int detectTextLine(cv::Mat& image, std::vector<mser_text_detect::TextLine>& lines);

    // -1 when MSER finds no region, else 0.
    int generateMserCand(cv::Mat& gray, Regions& regions, Boxes& boxes, Groups& groups, Lists& lists);
    void selectMserCand(cv::Mat& gray, Regions& regions, Boxes& boxes, Lists& lists, std::vector<int>& selected);
    void linkRectsToLines(cv::Mat& gray, Regions& regions, Boxes& boxes, std::vector<int>& selected,
                          std::vector<mser_text_detect::TextLine>& lines);

    // All three are 10 when the boxes cannot be linked.
    void calcLinkCost(const cv::Rect_<int>& a, const cv::Rect_<int>& b, float& cost, float& hcost, float& vcost);
    cv::Rect_<int> addRectToLineRegion(const cv::Rect_<int>& lineBox, const cv::Rect_<int>& box);
    int isRectInLine(const mser_text_detect::TextLine& line, const cv::Rect_<int>& box);
    void updateLineInnerLink(mser_text_detect::TextLine& line, const std::vector<mser_text_detect::TextChar>& cands,
                             const mser_text_detect::link_t& link);
    int checkUpdateLineInnerLink(const std::vector<mser_text_detect::TextChar>& cands, mser_text_detect::TextLine& line,
                                 const mser_text_detect::link_t& link);

    Boxes mserBoxes;
    Regions mserRegions;
    Groups dupGroups;
    Lists dupLists;
};
