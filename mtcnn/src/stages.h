// The cascade stages: proposal (PNet), refinement (RNet) and output (ONet).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "stage_net.h"
#include "detector_params.h"
#include "face_box.h"

namespace mtcnn {

class StagePool;

// Where a refinement or output network keeps each of its outputs (-1: not present).
struct StageOutputs {
    int count = 2; // smallest number of outputs accepted
    int reg = 0;
    int keypoints = -1;
    int confidence = -1;
    int score = 1;
    int angle = -1;
    int mask = -1;
    bool output_stage = false; // sets angle, mask and confidence
};

// Scores candidates of in with net and keeps those passing threshold (half of it with type 1).
int RunStageBatch(StageNet* net, int batch, float threshold, const StageOutputs& layout,
                  const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in, std::vector<InfoImg>& out,
                  TypeInfoReturn type);
// Re-scores flagged candidates with net; a score below threshold clears the flag and the score.
int ScoreStageBoxes(StageNet* net, int batch, float threshold, int score_output, const std::vector<cv::Mat>& images,
                    std::vector<InfoImg>& boxes, std::vector<std::vector<int>>& flags);

// Proposal network outputs: regression maps (4 channels) and score maps (1 or 2) for n patches.
// Gives the score channel and the map size; kNoProposalOutput when the net gave no output.
constexpr int kNoProposalOutput = 1;
int CheckProposalMaps(const std::vector<BlobNetQmMarlin>& outputs, int n, int& channel, int& H, int& W);

class PNet {
public:
    PNet(const std::string& path, int mode, const ParamUsr& usr, const ParamPNet& param, ParamThreads threads);

    int ProposeBox(const std::vector<cv::Mat>& images, std::vector<InfoImg>& out, TypeInfoReturn type);
    // Pooled entry point of mode -2 (StagePool.cpp).
    int ProposeBoxPooled(const std::vector<cv::Mat>& images, std::vector<InfoImg>& out, TypeInfoReturn type);
    int ProposeBoxSingleScale(const std::vector<cv::Mat>& level, float scale, std::vector<InfoImg>& out,
                              TypeInfoReturn type);
    // Proposal job of worker w: the tile of each level image, boxes in input image coordinates.
    int ProposeBoxSingleScaleInRois(const std::vector<cv::Mat>& level, float scale, std::vector<InfoImg>& out,
                                    std::vector<cv::Rect> tiles, int w, TypeInfoReturn type);
    // Box of score-map cell (x, y) of patch k; (tx, ty) is the patch's offset in the scaled image.
    void GetFaceBox(QmFace& face, int x, int y, float score, float scale, int cellsize, float stride, int k,
                    const BlobNetQmMarlin& reg, float tx = 0, float ty = 0) const;
    // Adds the candidates of patch k's score and regression maps to dst (the best one in at-least-one mode).
    void CollectProposals(const BlobNetQmMarlin& sc, const BlobNetQmMarlin& reg, int k, int channel, float scale,
                          float stride, float tx, float ty, TypeInfoReturn type, InfoImg& dst) const;
    int GetScore(const std::vector<cv::Mat>& images, std::vector<InfoImg>& boxes, std::vector<std::vector<int>>& flags);
    // Proposals searched only around given candidates (one list per image); no detection
    // call uses it.
    int ProposeBoxInRois(const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in, std::vector<InfoImg>& out);
    int StartRoiSize() const { return start_roi_size; }

    const ParamPNet& Param() const { return param; }
    size_t WorkerCount() const { return worker_nets.size(); }
    StageNet* Net() { return net.get(); }

private:
    // Runs n over crops and collects each crop's candidates into out; crop i lies at origins[i]
    // of its level image (no origins: at 0, 0).
    int ScanCrops(StageNet* n, const std::vector<cv::Mat>& crops, const std::vector<cv::Rect>& origins, float scale,
                  TypeInfoReturn type, std::vector<InfoImg>& out) const;

    std::unique_ptr<StageNet> net;
    std::vector<std::unique_ptr<StageNet>> worker_nets;
    const ParamUsr* usr;
    ParamPNet param;
    int start_roi_size = 0;
    std::shared_ptr<StagePool> pool; // last: stopped before the networks go
};

// A square centred on rect with twice its larger side, at most the smaller image side, moved
// inside the image.
cv::Rect EnlargeRoi(const cv::Rect& rect, int width, int height);
// Side of the region a candidate cut is scaled to: a cell enlarged as above.
int ComputeSizeStartRoi(int cellsize);

struct PoolJob;

// What the refinement and output stages share: their networks, candidate scoring and pool.
template <typename P>
class CandidateStage {
public:
    CandidateStage(const std::string& path, int mode, const ParamUsr& usr, const P& param, int workers);

    virtual ~CandidateStage() = default;

    // Scores the candidates of in on the calling thread, then finishes them as the stage does.
    int FilterBox(const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in, std::vector<InfoImg>& out,
                  TypeInfoReturn type);
    int ProcessBatch(StageNet* net, const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in,
                     std::vector<InfoImg>& out, TypeInfoReturn type);
    int GetScore(const std::vector<cv::Mat>& images, std::vector<InfoImg>& boxes, std::vector<std::vector<int>>& flags);

    const P& Param() const { return param; }
    size_t WorkerCount() const { return worker_nets.size(); }

protected:
    // Steps after scoring, the same on the calling thread and in the pool.
    virtual void Finish(const std::vector<cv::Mat>& images, TypeInfoReturn type, std::vector<InfoImg>& out) const = 0;
    // Scores the candidates of each job on the worker networks (mode -2); one result per job.
    int RunPooled(const std::vector<cv::Mat>& images, TypeInfoReturn type, std::vector<PoolJob> jobs,
                  std::vector<std::vector<InfoImg>>& results);

    std::unique_ptr<StageNet> net;
    std::vector<std::unique_ptr<StageNet>> worker_nets;
    P param;
    StageOutputs layout;
    std::shared_ptr<StagePool> pool; // last: stopped before the networks go
};

class RNet : public CandidateStage<ParamRNet> {
public:
    RNet(const std::string& path, int mode, const ParamUsr& usr, const ParamRNet& param, ParamThreads threads);

    // Pooled entry point of mode -2 (StagePool.cpp).
    int FilterBox_multithreads(const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in,
                               std::vector<InfoImg>& out, TypeInfoReturn type);

private:
    void Finish(const std::vector<cv::Mat>& images, TypeInfoReturn type, std::vector<InfoImg>& out) const override;
};

class ONet : public CandidateStage<ParamONet> {
public:
    ONet(const std::string& path, int mode, const ParamUsr& usr, const ParamONet& param, ParamThreads threads);

    // Pooled entry point of mode -2 (StagePool.cpp).
    int FilterBox_multithreads(const std::vector<cv::Mat>& images, const std::vector<InfoImg>& in,
                               std::vector<InfoImg>& out, TypeInfoReturn type);

    ParamONet& MutableParam() { return param; }
    int OutputCount() const { return layout.count; }

private:
    void Finish(const std::vector<cv::Mat>& images, TypeInfoReturn type, std::vector<InfoImg>& out) const override;
};

} // namespace mtcnn
