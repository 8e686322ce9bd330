// What the scan queue uses of the behaviour scanner ("KestrinScannerComponent").
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "service/ComponentManager/component.h"
#include "service/onaccess/file_scanner.h"

namespace halvo {

class KestrinScan : public IFileScanner, public IComponent {
public:
    virtual void MonitorProcess(std::uint32_t process_id, const std::u16string& path,
                                const std::list<std::u16string>& monitor_data, std::uint32_t reputation) = 0;
    virtual bool able_to_scan() = 0;
};

}  // namespace halvo
