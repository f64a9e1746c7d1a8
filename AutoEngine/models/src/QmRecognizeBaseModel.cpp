/*
 * Routes cropped field images to text recognizers. Each field name maps to a model path, and each
 * path maps to one recognizer shared by every field naming it. RecognizeTextLine groups crops by
 * model, recognizes them in order and hands the texts back under their field names. The
 * recognizers are owned here and freed by Destory, which the destructor calls.
 */
#include "QmRecognizeBaseModel.h"

const char* const QmRecognizeBaseModel::kEmptyText = "***Empty***";

QmRecognizeBaseModel::~QmRecognizeBaseModel() {
    Destory();
}

int QmRecognizeBaseModel::LoadModelFromPb(std::vector<RecogConfig>& configs, int threads) {
    for (RecogConfig& entry : configs) {
        // The field mapping is recorded before the model loads, so it remains even when loading
        // fails and -1 is returned. Recognizers loaded earlier in the list also stay in the map.
        field_models[entry.field_name] = entry.model_path;
        if (recognizers.count(entry.model_path) != 0) continue;
        TextLineRecogDL* recognizer = new TextLineRecogDL();
        if (recognizer->InitFromFile(entry.model_path.c_str(), entry.dict_path.c_str(), threads) != 0) {
            delete recognizer;
            return -1;
        }
        // A configuration named but unreadable or unparsable is refused, not run with defaults.
        if (!entry.config_path.empty() && recognizer->ReadConfig(entry.config_path) != 0) {
            delete recognizer;
            return -1;
        }
        recognizers[entry.model_path] = recognizer;
    }
    return 0;
}

int QmRecognizeBaseModel::RecognizeTextLine(std::map<std::string, std::vector<cv::Mat>>& crops,
                                            std::map<std::string, std::vector<std::string>>& texts,
                                            std::string /*text*/) {
    // Crops and their field names go into two parallel vectors per model, following field-name map
    // order and crop order within each field. Result k can therefore be matched back to name k.
    std::map<std::string, std::vector<cv::Mat>> cropsByModel;
    std::map<std::string, std::vector<std::string>> namesByModel;
    for (auto& field : crops) {
        const auto model = field_models.find(field.first);
        if (model == field_models.end()) continue;
        auto& c = cropsByModel[model->second];
        auto& n = namesByModel[model->second];
        for (const cv::Mat& crop : field.second) {
            c.push_back(crop);
            n.push_back(field.first);
        }
    }
    std::map<std::string, std::vector<std::string>> textsByModel;
    for (auto& group : cropsByModel) {
        const auto recognizer = recognizers.find(group.first);
        // A model path with no recognizer yields no texts for its fields.
        if (recognizer == recognizers.end() || recognizer->second == nullptr) continue;
        std::vector<std::string>& names = namesByModel[group.first];
        for (size_t k = 0; k < group.second.size(); ++k) {
            std::string line;
            recognizer->second->RecogTextLine(group.second[k], line, names[k]);
            textsByModel[group.first].push_back(line);
        }
    }
    // Output is cleared before filling, so fields missing from field_models do not appear in it.
    texts.clear();
    for (auto& group : namesByModel) {
        const auto found = textsByModel.find(group.first);
        if (found == textsByModel.end()) continue;
        for (size_t k = 0; k < group.second.size() && k < found->second.size(); ++k) {
            const std::string& line = found->second[k];
            // An empty result is stored as kEmptyText, so every recognized crop keeps one entry in
            // its field's list.
            texts[group.second[k]].push_back(line.empty() ? kEmptyText : line);
        }
    }
    return 0;
}

void QmRecognizeBaseModel::Destory() {
    for (auto& entry : recognizers) delete entry.second;
    recognizers.clear();
}
