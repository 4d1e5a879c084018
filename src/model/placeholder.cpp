// Records of the model library are added next to this file.
namespace telvaro::model {}
