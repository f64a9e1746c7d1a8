/*
 * Finds candidate characters with OpenCV's MSER detector and chains them into text lines.
 * detectTextLine runs a fixed order: it clears the member caches, detects regions and groups
 * repeated ones, and keeps one box per repeated group that no other kept box contains. It then
 * scores each pair of boxes by vertical overlap and horizontal spacing and joins pairs into lines
 * cheapest first. Lines are built in a map keyed by line id, with lineOf tracking each candidate's
 * line. They are emitted with their characters renumbered, their MSER pixels attached and their
 * links sorted cheapest first.
 */
#include "cardfront/MserTextDetect.h"

#include <algorithm>
#include <cmath>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace mser_text_detect {

bool lowLinkCost(const link_t& a, const link_t& b) {
    return a.cost < b.cost;
}

bool lowLinkCost_pair(const std::pair<std::pair<int, int>, float>& a, const std::pair<std::pair<int, int>, float>& b) {
    return a.second < b.second;
}

void exchange_link_i_j(link_t& link) {
    std::swap(link.i, link.j);
}

} // namespace mser_text_detect

using mser_text_detect::link_t;
using mser_text_detect::TextChar;
using mser_text_detect::TextLine;

// Returns 0 whether or not any lines were found, and callers test lines.empty(). The member caches
// are cleared first so that results from an earlier image never mix into this one.
int MserTextDetect::detectTextLine(cv::Mat& image, std::vector<TextLine>& lines) {
    lines.clear();
    mserBoxes.clear();
    mserRegions.clear();
    dupGroups.clear();
    dupLists.clear();
    if (image.empty()) return 0;
    cv::Mat gray;
    try {
        if (image.channels() == 3) {
            cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
        } else {
            gray = image.clone();
        }
        generateMserCand(gray, mserRegions, mserBoxes, dupGroups, dupLists);
        std::vector<int> selected;
        selectMserCand(gray, mserRegions, mserBoxes, dupLists, selected);
        linkRectsToLines(gray, mserRegions, mserBoxes, selected, lines);
    } catch (const cv::Exception&) {
        // An image MSER cannot take (depth or channel count) holds no text line.
        lines.clear();
    }
    return 0;
}

int MserTextDetect::generateMserCand(cv::Mat& gray, Regions& regions, Boxes& boxes, Groups& groups, Lists& lists) {
    regions.clear();
    boxes.clear();
    groups.clear();
    lists.clear();
    try {
        // The MSER parameters limit region area to between 20 and 1500 pixels.
        cv::Ptr<cv::MSER> mser = cv::MSER::create(5, 20, 1500, 0.5, 0.3, 100, 1.01, 0.03, 5);
        mser->detectRegions(gray, regions, boxes);
    } catch (const cv::Exception&) {
        regions.clear();
        boxes.clear();
    }
    // A failed or empty detection, or region and box lists that do not pair up one to one, clears
    // both lists and reports -1. The caller then finds no groups and yields no lines.
    if (regions.empty() || regions.size() != boxes.size()) {
        regions.clear();
        boxes.clear();
        return -1;
    }

    const int n = static_cast<int>(regions.size());
    std::vector<int> mark(n, -1);
    // A later region with at least as many points, the same first point, and the same point at the
    // shorter region's last index is marked as a duplicate of i and joins i's group. Example:
    // region 0 = {p, q, r} and region 3 = {p, q, r, s} match at indices 0 and 2, so group 0
    // becomes {0, 3}.
    for (int i = 0; i < n; ++i) {
        if (mark[i] >= 0) continue;
        const auto& ri = regions[i];
        if (ri.empty()) continue;
        for (int j = i + 1; j < n; ++j) {
            if (mark[j] >= 0) continue;
            const auto& rj = regions[j];
            if (rj.size() < ri.size()) continue;
            if (rj[0] != ri[0]) continue;
            if (rj[ri.size() - 1] != ri[ri.size() - 1]) continue;
            mark[j] = i;
            groups[i].insert(j);
        }
    }
    // Each region that is not marked as a duplicate, empty ones included, joins its own group. A
    // region with no duplicates therefore forms a one-member group, and marked regions own no
    // group.
    for (int i = 0; i < n; ++i) {
        if (mark[i] < 0) groups[i].insert(i);
    }
    for (const auto& g : groups) lists[g.first] = std::vector<int>(g.second.begin(), g.second.end());
    return 0;
}

void MserTextDetect::selectMserCand(cv::Mat& /*gray*/, Regions& /*regions*/, Boxes& boxes, Lists& lists,
                                    std::vector<int>& selected) {
    selected.clear();
    std::vector<int> cands;
    // Only repeated regions (groups of two or more) give a candidate, namely the last member of
    // the group's list; one-member groups are dropped.
    for (const auto& g : lists) {
        if (g.second.size() < 2) continue;
        const int last = g.second.back();
        if (last >= 0 && last < static_cast<int>(boxes.size())) cands.push_back(last);
    }
    const size_t n = cands.size();
    std::vector<char> nested(n, 0);
    // Drops each candidate whose box lies wholly inside the box of another candidate that has not
    // been dropped. Of two identical boxes, the one reached first as container marks the other.
    for (size_t a = 0; a < n; ++a) {
        if (nested[a]) continue;
        const cv::Rect& ra = boxes[cands[a]];
        for (size_t b = 0; b < n; ++b) {
            if (b == a || nested[b]) continue;
            const cv::Rect& rb = boxes[cands[b]];
            if (rb.x >= ra.x && rb.y >= ra.y && rb.x + rb.width <= ra.x + ra.width &&
                rb.y + rb.height <= ra.y + ra.height) {
                nested[b] = 1;
            }
        }
    }
    for (size_t a = 0; a < n; ++a) {
        if (!nested[a]) selected.push_back(cands[a]);
    }
}

void MserTextDetect::calcLinkCost(const cv::Rect_<int>& a, const cv::Rect_<int>& b, float& cost, float& hcost,
                                  float& vcost) {
    const int hsum = a.height + b.height;
    const int top = std::min(a.y, b.y);
    const int bottom = std::max(a.y + a.height, b.y + b.height);
    const float v = hsum > 0 ? static_cast<float>(static_cast<double>(bottom - top) / hsum) : 10.f;
    if (v > 1.f) {
        cost = hcost = vcost = 10.f;
        return;
    }
    vcost = 2.f * std::fabs(0.5f - v);
    const int wsum = a.width + b.width;
    const int left = std::min(a.x, b.x);
    const int right = std::max(a.x + a.width, b.x + b.width);
    const float h = wsum > 0 ? static_cast<float>(static_cast<double>(right - left) / wsum) : 10.f;
    if (h > 3.f) {
        cost = hcost = 10.f;
        return;
    }
    hcost = std::fabs(1.f - h);
    cost = hcost + vcost;
}

// A line box of width 0 counts as empty, and the box then becomes the line box as it is.
cv::Rect_<int> MserTextDetect::addRectToLineRegion(const cv::Rect_<int>& lineBox, const cv::Rect_<int>& box) {
    if (lineBox.width == 0) return box;
    return lineBox | box;
}

int MserTextDetect::isRectInLine(const TextLine& line, const cv::Rect_<int>& box) {
    const int lineHeight = line.rect.width == 0 ? box.height : line.rect.height;
    const cv::Rect u = addRectToLineRegion(line.rect, box);
    return u.height > 1.2 * lineHeight ? -1 : 0;
}

namespace {

bool validLink(const std::vector<TextChar>& cands, const link_t& link) {
    const int n = static_cast<int>(cands.size());
    return link.i >= 0 && link.i < n && link.j >= 0 && link.j < n;
}

} // namespace

// Adds each endpoint that is not yet a member, mapping it to its partner and the link cost and
// growing the line box. An existing member's entry is never overwritten here, so it keeps the link
// through which it first joined.
void MserTextDetect::updateLineInnerLink(TextLine& line, const std::vector<TextChar>& cands, const link_t& link) {
    if (!validLink(cands, link)) return;
    if (line.innerLinks.find(link.i) == line.innerLinks.end()) {
        line.innerLinks[link.i] = std::make_pair(link.j, link.cost);
        line.rect = addRectToLineRegion(line.rect, cands[link.i].rect);
    }
    if (line.innerLinks.find(link.j) == line.innerLinks.end()) {
        line.innerLinks[link.j] = std::make_pair(link.i, link.cost);
        line.rect = addRectToLineRegion(line.rect, cands[link.j].rect);
    }
}

// Cheap links (cost under 0.5) and the first link into an empty line are taken without checks. If
// i is already a member, nothing is added and 0 is returned; if j is not a member, both endpoints
// join. Attaching i to a line that already holds j is refused with -1 when the vertical cost
// exceeds 1 or i's box would stretch the line past 1.2 times its height.
int MserTextDetect::checkUpdateLineInnerLink(const std::vector<TextChar>& cands, TextLine& line, const link_t& link) {
    if (!validLink(cands, link)) return -1;
    if (link.cost < 0.5f || line.innerLinks.empty()) {
        updateLineInnerLink(line, cands, link);
        return 0;
    }
    const bool iIn = line.innerLinks.count(link.i) > 0;
    const bool jIn = line.innerLinks.count(link.j) > 0;
    if (iIn) return 0;
    if (!jIn) {
        updateLineInnerLink(line, cands, link);
        return 0;
    }
    if (link.vcost > 1.f || isRectInLine(line, cands[link.i].rect) == -1) return -1;
    updateLineInnerLink(line, cands, link);
    return 0;
}

void MserTextDetect::linkRectsToLines(cv::Mat& /*gray*/, Regions& regions, Boxes& boxes, std::vector<int>& selected,
                                      std::vector<TextLine>& lines) {
    lines.clear();
    std::vector<TextChar> cands;
    for (int id : selected) {
        if (id < 0 || id >= static_cast<int>(boxes.size())) continue; // no such region
        // Indices into cands differ from region ids, so ch.id keeps the region id for fetching
        // pixels later.
        TextChar ch;
        ch.id = id;
        ch.rect = boxes[id];
        cands.push_back(ch);
    }
    const int n = static_cast<int>(cands.size());

    // Each pair is scored once, and pairs costing more than 5 (every pair scored 10) are never
    // linked. The stable sort applies the cheapest links first and keeps pair order on ties.
    std::vector<link_t> links;
    for (int c = 0; c < n; ++c) {
        for (int d = c + 1; d < n; ++d) {
            link_t l;
            l.i = c;
            l.j = d;
            calcLinkCost(cands[c].rect, cands[d].rect, l.cost, l.hcost, l.vcost);
            if (l.cost <= 5.f) links.push_back(l);
        }
    }
    std::stable_sort(links.begin(), links.end(), mser_text_detect::lowLinkCost);

    // lineOf holds each candidate's line id, with 0 meaning no line. Ids come from ++made, so they
    // start at 1.
    std::vector<int> lineOf(n, 0);
    std::map<int, TextLine> work;
    int made = 0;
    for (link_t link : links) {
        const int li = lineOf[link.i];
        const int lj = lineOf[link.j];
        // At least one endpoint is free. The swap makes link.i free and link.j the endpoint
        // already in a line, if any; two free endpoints open a new line. If the line refuses the
        // link, i moves to a line of its own that records the link to j.
        if (li == 0 || lj == 0) {
            if (li != 0) mser_text_detect::exchange_link_i_j(link);
            int target = lineOf[link.j];
            if (target == 0) target = ++made;
            TextLine& line = work[target];
            if (lineOf[link.i] == 0) lineOf[link.i] = target;
            if (lineOf[link.j] == 0) lineOf[link.j] = target;
            if (checkUpdateLineInnerLink(cands, line, link) != 0) {
                const int fresh = ++made;
                TextLine& alone = work[fresh];
                alone.rect = cands[link.i].rect;
                alone.innerLinks[link.i] = std::make_pair(link.j, link.cost);
                lineOf[link.i] = fresh;
            }
        } else if (li != lj && link.cost < 1.f) {
            const auto ei = work[li].innerLinks.find(link.i);
            const auto ej = work[lj].innerLinks.find(link.j);
            if (ei == work[li].innerLinks.end() || ej == work[lj].innerLinks.end()) continue;
            // After the swap, link.i is the endpoint whose recorded link is no costlier, so its
            // line A absorbs the other. The merge is skipped if j's box would stretch A past 1.2
            // times its height.
            if (ei->second.second > ej->second.second) mser_text_detect::exchange_link_i_j(link);
            const int a = lineOf[link.i];
            const int b = lineOf[link.j];
            TextLine& A = work[a];
            if (isRectInLine(A, cands[link.j].rect) == -1) continue;
            // B is copied so that its members can be moved into A and relabelled before line b is
            // erased from work.
            TextLine B = work[b];
            for (const auto& member : B.innerLinks) {
                lineOf[member.first] = a;
                A.innerLinks[member.first] = member.second;
                A.rect = addRectToLineRegion(A.rect, cands[member.first].rect);
            }
            // The bridging link is stored under the lower index, replacing that member's earlier
            // entry.
            A.innerLinks[std::min(link.i, link.j)] = std::make_pair(std::max(link.i, link.j), link.cost);
            work.erase(b);
        }
    }

    for (auto& entry : work) {
        TextLine& w = entry.second;
        // Lines with fewer than two characters are dropped.
        if (w.innerLinks.size() < 2) continue;
        TextLine out;
        std::map<int, int> position;
        // Characters are renumbered 0..m−1 within the line, and each takes its MSER pixel list
        // from regions so that per-pixel masks can be built from it.
        for (const auto& member : w.innerLinks) {
            position[member.first] = static_cast<int>(out.chars.size());
            TextChar ch = cands[member.first];
            if (ch.id < static_cast<int>(regions.size())) ch.points = regions[ch.id];
            out.chars.push_back(std::move(ch));
        }
        for (const auto& member : w.innerLinks) {
            // A partner that is not a member of this line maps to position 0, the first character.
            const auto p = position.find(member.second.first);
            const int partner = p == position.end() ? 0 : p->second;
            const int self = position[member.first];
            out.innerLinks[self] = std::make_pair(partner, member.second.second);
            out.linkList.push_back(std::make_pair(std::make_pair(self, partner), member.second.second));
        }
        // Sorting linkList cheapest first lets callers read a line's best links from its front, as
        // meanLeadingCost in IdTextQuality does.
        std::stable_sort(out.linkList.begin(), out.linkList.end(), mser_text_detect::lowLinkCost_pair);
        out.rect = w.rect;
        lines.push_back(std::move(out));
    }
}
