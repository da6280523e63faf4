// Data messages ("DAT"): the header of an attachment whose encrypted bytes
// follow it on the same connection as a raw stream of Length bytes: a
// 16-byte IV, then the AES-256-CFB ciphertext of the plaintext.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/stream.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/message.h"

namespace tarnpost::message {

class DataMessage : public Message {
 public:
  DataMessage() = default;
  explicit DataMessage(message::Header header) : header_(std::move(header)) {}

  Bytes Hash;           // SHA-256 of the plaintext
  uint64_t Length = 0;  // stream bytes: IV plus ciphertext
  Bytes Key;            // the stream's AES key
  std::string DataType;
  std::string Name;
  std::string Filename;  // read from the record; never written by ToBytes

  const message::Header& Header() const override { return header_; }
  // Aborts the running task (orvella::TaskAbort) if the record cannot be encoded.
  Result<Bytes> ToBytes() const override;
  std::string Type() const override { return "DAT"; }

  // The plaintext length; 0 for a stream too short to hold its IV.
  uint64_t TrueLength() const { return Length < 16 ? 0 : Length - 16; }

  // Reads the IV from stream and returns a reader of the plaintext that
  // decrypts and hashes as it is read, and stops after Length stream bytes.
  // stream must outlive the reader. Starts a new running digest.
  Result<std::unique_ptr<orvella::Reader>> DecryptReader(orvella::Reader& stream);
  // After the reader has been read to its end: true when the plaintext
  // matches Hash. False before DecryptReader and for a stream cut short.
  bool VerifyPayload() const;

 private:
  message::Header header_;
  std::shared_ptr<crypto::Sha256Stream> digest_;  // shared with the reader that feeds it
};

Result<DataMessage> CreateDataMessageFromBytes(BytesView body, const message::Header& header);

}  // namespace tarnpost::message
