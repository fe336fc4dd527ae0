import { AgentReplyPage } from "../agentReply/AgentReplyPage";
import { mountPage } from "../shell/page";
import "./style.css";

mountPage(<AgentReplyPage />);
